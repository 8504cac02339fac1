// The program installed under a real lighttpd with the project's configuration fragment, reached
// over HTTP, talking to a real Dovecot. The CGI run always uses the POP3 port, so everything runs
// in a private network where Dovecot can listen on port 110.
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "lighttpd.h"
#include "private_network.h"
#include "run_program.h"
#include "scratch_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>

namespace {

constexpr uint16_t kPop3Port = 110;
// A client elsewhere on the network, as the web server sees it: an address from TEST-NET-1
// (RFC 5737), put on the private network's loopback interface so that requests can come from it.
constexpr const char* kOtherClient = "192.0.2.10";
const std::string kForm = "application/x-www-form-urlencoded";
const std::string kLogin = "popserver=127.0.0.1&popusername=alice&poppasswd=secret";

// The lines of `text` that are neither blank nor comments.
std::vector<std::string> settingLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        if (!line.empty() && line[0] != '#')
            lines.push_back(line);
    return lines;
}

std::string readSource(const char* name) {
    std::ifstream file(std::filesystem::path(MAILBROOM_SOURCE_DIR) / name);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

} // namespace

// The tests below run the shipped fragment; the user guide shows it to administrators, and the two
// must not drift apart.
TEST(LighttpdFragment, IsTheOneTheReadmeShows) {
    const std::string readme = readSource("doc/guide.md");
    const size_t start = readme.find("```\nvar.mailbroom_www");
    ASSERT_NE(start, std::string::npos);
    const size_t end = readme.find("```", start + 3);
    ASSERT_NE(end, std::string::npos);
    EXPECT_EQ(settingLines(readme.substr(start + 4, end - start - 4)),
              settingLines(readSource("web/lighttpd.conf.example")));
}

// The example as installed passes lighttpd's own check: in a configuration of its own, and
// included from Debian's stock lighttpd.conf as lighty-enable-mod includes it.
TEST(LighttpdFragment, PassesLighttpdsCheckAsInstalled) {
    if (!Lighttpd::available())
        GTEST_SKIP() << "lighttpd is not installed (scripts/install-deps.sh test)";
    const ScratchDir dir("lighttpd-check");
    const std::string example = Lighttpd::install(dir.path() + "/prefix");
    const std::string include = "include \"" + example + "\"\n";
    std::string output;
    EXPECT_TRUE(Lighttpd::checkConfig(
        dir.write("own.conf", "server.document-root = \"" + dir.path() + "\"\n" + include), output))
        << output;
    constexpr const char* kStock = "/etc/lighttpd/lighttpd.conf";
    if (std::filesystem::exists(kStock)) {
        output.clear();
        EXPECT_TRUE(Lighttpd::checkConfig(
            dir.write("stock.conf", "include \"" + std::string(kStock) + "\"\n" + include), output))
            << output;
    }
    // The check does find faults: a lighttpd setting misspelt.
    output.clear();
    EXPECT_FALSE(Lighttpd::checkConfig(
        dir.write("broken.conf", "server.document-root = \"" + dir.path() + "\"\n" + include +
                                     "server.modules += ( \"mod_mailbroom\" )\n"),
        output));
}

class LighttpdTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Lighttpd::available() || !Dovecot::available())
            GTEST_SKIP() << "lighttpd or dovecot is not installed (scripts/install-deps.sh test)";
        if (!enterPrivateNetwork())
            GTEST_SKIP() << "no private network namespace here (it takes root)";
        dovecot = std::make_unique<Dovecot>(kPop3Port);
        dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});
        web = std::make_unique<Lighttpd>();
    }

    HttpResponse get(const std::string& target) { return httpRequest(web->port(), "GET", target); }

    HttpResponse post(const std::string& body, const std::string& query = "") {
        const std::string target = Lighttpd::kProgramPath + (query.empty() ? "" : "?" + query);
        return httpRequest(web->port(), "POST", target, kForm, body);
    }

    std::unique_ptr<Dovecot> dovecot;
    std::unique_ptr<Lighttpd> web;
};

TEST_F(LighttpdTest, ServesTheFormPage) {
    const HttpResponse page = get(Lighttpd::kPagePath);
    EXPECT_EQ(page.status, 200) << page.headers;
    // The lighttpd.conf around the example lists no types, as outside Debian: the example's own
    // type is what a browser gets, and shows.
    EXPECT_NE(page.headers.find("Content-Type: text/html; charset=utf-8\r\n"), std::string::npos)
        << page.headers;
    EXPECT_NE(page.body.find(R"(<form method="post" action="mailbroom")"), std::string::npos);
}

TEST_F(LighttpdTest, CountsTheMailboxForAGet) {
    const HttpResponse page =
        get(std::string(Lighttpd::kProgramPath) + "?" + kLogin + "&cmd=status");
    EXPECT_EQ(page.status, 200) << page.headers;
    EXPECT_NE(page.headers.find("Content-Type: text/plain\r\n"), std::string::npos) << page.headers;
    EXPECT_EQ(page.body, "Found 3 messages in mailbox\n");
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

TEST_F(LighttpdTest, ShowsTheConversationWhenVerbose) {
    const HttpResponse page = post(kLogin + "&cmd=status&verbose=on");
    EXPECT_EQ(page.status, 200) << page.headers;
    EXPECT_EQ(page.body.rfind("127.0.0.1 = 127.0.0.1\nBanner: +OK", 0), 0u) << page.body;
    EXPECT_NE(page.body.find("\r\nStatus: +OK 3 "), std::string::npos) << page.body;
    EXPECT_NE(page.body.find("\r\nFound 3 messages in mailbox\n"), std::string::npos) << page.body;
}

TEST_F(LighttpdTest, EmptiesTheMailboxForAPost) {
    // The form's fields in the body; a query string is still read for what the body lacks.
    const HttpResponse page = post(kLogin + "&cmd=delete", "verbose=off");
    EXPECT_EQ(page.status, 200) << page.headers;
    EXPECT_EQ(page.body, "Deleting 3 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());
}

TEST_F(LighttpdTest, AWrongPasswordDeletesNothing) {
    const HttpResponse page =
        post("popserver=127.0.0.1&popusername=alice&poppasswd=wrong&cmd=delete");
    EXPECT_EQ(page.status, 200) << page.headers;
    EXPECT_EQ(page.body.rfind("login failed: -ERR", 0), 0u) << page.body;
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

TEST_F(LighttpdTest, RefusesAFormTooLargeAndAPort) {
    const HttpResponse large = post(kLogin + "&cmd=delete&pad=" + std::string(9000, 'x'));
    EXPECT_EQ(large.body, "Refused the request: the form data is larger than 8192 bytes; "
                          "no connection was tried\n");
    const HttpResponse port =
        post("popserver=127.0.0.1:110&popusername=alice&poppasswd=secret&cmd=delete");
    EXPECT_EQ(port.body, "Refused the server: it names a port, but only the default ports (110, "
                         "and 995 for pop3s://) are used here; no connection was tried\n");
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

// The list of servers set in the example reaches the program: another server is refused without
// a connection (Dovecot still holds every message, and counts no login).
TEST_F(LighttpdTest, RefusesAServerTheExampleDoesNotList) {
    web = std::make_unique<Lighttpd>("pop.example.org");
    const HttpResponse page = post(kLogin + "&cmd=delete");
    EXPECT_EQ(page.body, "Refused the server: it is not one of the servers this page may reach; "
                         "no connection was tried\n");
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

// Only the program itself is mapped to its folder: nothing else there can be fetched through it.
TEST_F(LighttpdTest, MapsNothingButTheProgram) {
    for (const char* path : {"/mailbroom/mailbroom-x", "/mailbroom/mailbroom/", "/mailbroom/x"})
        EXPECT_EQ(get(path).status, 404) << path;
}

// As shipped, the example answers this machine only: a client on another address gets "403
// Forbidden" for the form and for the program, which does not run (Dovecot keeps every message);
// the same requests from the loopback address are served. Widening var.mailbroom_clients, as the
// example's comments say, opens the page to that client.
TEST_F(LighttpdTest, AnswersThisMachineOnlyUntilOpened) {
    ASSERT_EQ(runProgram({"/bin/ip", "addr", "add", std::string(kOtherClient) + "/32", "dev", "lo"})
                  .exitStatus,
              0);
    const std::string deletion = kLogin + "&cmd=delete";
    const auto statuses = [&](const std::string& source) {
        return std::to_string(
                   httpRequest(web->port(), "GET", Lighttpd::kPagePath, "", "", source).status) +
               " " +
               std::to_string(httpRequest(web->port(), "POST", Lighttpd::kProgramPath, kForm,
                                          deletion + "&verbose=off", source)
                                  .status);
    };
    EXPECT_EQ(statuses(kOtherClient), "403 403");
    EXPECT_EQ(dovecot->messages().size(), 3u);
    // The page as such works: from this machine both are served, and the count is made.
    EXPECT_EQ(httpRequest(web->port(), "GET", Lighttpd::kPagePath).status, 200);
    EXPECT_EQ(httpRequest(web->port(), "GET",
                          std::string(Lighttpd::kProgramPath) + "?" + kLogin + "&cmd=status")
                  .body,
              "Found 3 messages in mailbox\n");

    // Opened to the network 192.0.2.0/24 (behind HTTPS and a login in real life).
    web = std::make_unique<Lighttpd>("127.0.0.1 localhost", std::map<std::string, std::string>{},
                                     "^192\\.0\\.2\\.");
    EXPECT_EQ(statuses(kOtherClient), "200 200");
    EXPECT_TRUE(dovecot->messages().empty());
}
