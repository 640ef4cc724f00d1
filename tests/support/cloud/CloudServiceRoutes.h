#pragma once

#include "support/cloud/CloudServiceTypes.h"

#include <QString>

#include <vector>

namespace orvane::test {

// The built-in routes of the test service, in the order they are tried.
//
// To add a group of routes: write
// add<Group>Routes(std::vector<CloudRoute>&) in a file of its own beside this one, put its
// stores into CloudServiceState, and call it from defaultCloudRoutes(). A single test adds a
// route of its own with TestCloudService::addRoute (tried before these).
std::vector<CloudRoute> defaultCloudRoutes();

void addAssetRoutes(std::vector<CloudRoute>& routes);
// Asset files and thumbnails and the boards (CloudServiceTransferRoutes.cpp); the avatar is the
// server's (CloudServerBridge), hosted pictures the tests' own routes (ServerSeedsAssets.h).
void addTransferRoutes(std::vector<CloudRoute>& routes);
// The paged lists of the cloud workspace (CloudServiceWorkspaceRoutes.cpp).
void addWorkspaceRoutes(std::vector<CloudRoute>& routes);
// Deleting and restoring content, invitations and grants (CloudServiceContentRoutes.cpp).
void addContentRoutes(std::vector<CloudRoute>& routes);

// An asset's public flags (CloudServiceTeamRoutes.cpp); the rest of the team is the server's.
void addTeamRoutes(std::vector<CloudRoute>& routes);

// The JSON object of a request body; empty when the body is not one.
QJsonObject requestJson(const CloudServiceRequest& request);

} // namespace orvane::test
