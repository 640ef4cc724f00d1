#pragma once

#include "support/cloud/CloudServiceTypes.h"

#include <vector>

namespace orvane::test {

// The built-in routes of the test service, in the order they are tried.
//
// To add a group of routes (workspace, contacts, interconnect, ...): write
// add<Group>Routes(std::vector<CloudRoute>&) in a file of its own beside this one, put its
// stores into CloudServiceState, and call it from defaultCloudRoutes(). A single test adds a
// route of its own with TestCloudService::addRoute (tried before these).
std::vector<CloudRoute> defaultCloudRoutes();

void addAuthRoutes(std::vector<CloudRoute>& routes);
void addAssetRoutes(std::vector<CloudRoute>& routes);
// Asset files and thumbnails, hosted pictures, the avatar and the boards (CloudServiceTransferRoutes.cpp).
void addTransferRoutes(std::vector<CloudRoute>& routes);
// Instance presence, status endpoints and the interconnect service (CloudServiceStatusRoutes.cpp).
void addStatusRoutes(std::vector<CloudRoute>& routes);
// The running program's own routes (CloudServiceProgramRoutes.cpp): the presence capabilities
// probe, announcements, and the software update check with its installer download.
void addProgramRoutes(std::vector<CloudRoute>& routes);
// The paged lists of the cloud workspace (CloudServiceWorkspaceRoutes.cpp).
void addWorkspaceRoutes(std::vector<CloudRoute>& routes);
// Member administration, invitations, share groups, asset sharing and grants
// (CloudServiceTeamRoutes.cpp).
void addTeamRoutes(std::vector<CloudRoute>& routes);

// The JSON object of a request body; empty when the body is not one.
QJsonObject requestJson(const CloudServiceRequest& request);

} // namespace orvane::test
