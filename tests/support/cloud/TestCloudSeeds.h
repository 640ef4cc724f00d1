#pragma once

#include <QString>

namespace orvane::test {

class TestCloudService;

// What a run by hand signs in with.
struct TestCloudSeedLogin {
    QString username;
    QString password;
};

// Content for runs by hand, so that every page of the workspace shows something: `login` as a
// user who may upload and manage users, a second member, two boards, a project with a preview, a
// video, an image with a thumbnail, a share group, an invitation, a trail entry and community
// content (growth, ledger, shop, a notification); the overview's statistics are the server's own,
// counted from these. The second member signs in
// with the same password. `asciiOnly`: every text the content adds is plain ASCII, for checks that
// the interface itself shows no Chinese.
void seedManualRunContent(TestCloudService& service, const TestCloudSeedLogin& login, bool asciiOnly = false);

} // namespace orvane::test
