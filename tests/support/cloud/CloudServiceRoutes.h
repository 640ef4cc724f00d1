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

// The account's status endpoints (CloudServiceStatusRoutes.cpp). The program's own presence,
// announcements, software updates and the overview's statistics are the server's
// (CloudServerBridge).
void addStatusRoutes(std::vector<CloudRoute>& routes);
// The JSON object of a request body; empty when the body is not one.
QJsonObject requestJson(const CloudServiceRequest& request);

} // namespace orvane::test
