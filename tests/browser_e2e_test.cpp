// A person at a browser: headless Chromium loads the form from a real lighttpd, the fields are
// filled in by keyboard, the form is submitted with Enter, and the page that comes back is read.
// Behind it the program talks to a real Dovecot on the POP3 port, in a private network.
#include "chromium.h"
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "lighttpd.h"
#include "private_network.h"

#include <gtest/gtest.h>

#include <memory>

namespace {

constexpr uint16_t kPop3Port = 110;

} // namespace

class BrowserTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Chromium::available() || !Lighttpd::available() || !Dovecot::available())
            GTEST_SKIP() << "chromium, lighttpd or dovecot is not installed "
                            "(scripts/install-deps.sh test)";
        if (!enterPrivateNetwork())
            GTEST_SKIP() << "no private network namespace here (it takes root)";
        dovecot = std::make_unique<Dovecot>(kPop3Port);
        web = std::make_unique<Lighttpd>();
        browser = std::make_unique<Chromium>();
        ASSERT_TRUE(browser->ok()) << browser->log();
    }

    // Runs `action` (JavaScript using `label` and `control`) on the label with `text` and the form
    // control it names; "no such label" when there is none, nullopt when the page did not answer.
    std::optional<std::string> onLabel(const std::string& text, const std::string& action) {
        return browser->evaluate("(() => { const label = [...document.querySelectorAll('label')]"
                                 ".find(l => l.textContent.trim() === " +
                                 jsonQuote(text) +
                                 ");"
                                 "if (!label || !label.control) return 'no such label';"
                                 "const control = label.control;" +
                                 action + "})()");
    }

    // Puts the keyboard focus on the form control that the label with `text` names, as a click
    // on the label would. False when no label has that text or it names no control.
    bool focusLabelled(const std::string& text) {
        return onLabel(text, "control.focus();"
                             "return document.activeElement === control ? 'focused' : 'not "
                             "focused';") == "focused";
    }

    // Clicks the label with `text`, which checks the radio button or check box it names.
    bool clickLabel(const std::string& text) {
        return onLabel(text, "label.click(); return control.checked ? 'checked' : 'unchecked';") ==
               "checked";
    }

    // Fills the form in as a person would and submits it with Enter from the password field;
    // returns the text of the page that comes back.
    std::string submit(const std::string& action, bool verbose) {
        EXPECT_TRUE(browser->open(web->url(Lighttpd::kPagePath))) << browser->log();
        EXPECT_TRUE(clickLabel(action));
        if (verbose) {
            EXPECT_TRUE(clickLabel("Show the conversation with the server"));
        }
        for (const auto& [label, value] : {std::pair{"POP3 server", "127.0.0.1"},
                                           {"User name", Dovecot::kUser},
                                           {"Password", Dovecot::kPassword}}) {
            EXPECT_TRUE(focusLabelled(label)) << label;
            EXPECT_TRUE(browser->type(value)) << label;
        }
        EXPECT_TRUE(browser->pressEnter());
        EXPECT_TRUE(browser->waitForPage(web->url(Lighttpd::kProgramPath))) << browser->log();
        // Posted, so the password is not in the address, the history or the server's log.
        EXPECT_EQ(browser->evaluate("location.search"), "");
        return browser->evaluate("document.body.innerText").value_or("(no page)");
    }

    std::unique_ptr<Dovecot> dovecot;
    std::unique_ptr<Lighttpd> web;
    std::unique_ptr<Chromium> browser;
};

TEST_F(BrowserTest, EveryFieldOfTheFormHasALabel) {
    ASSERT_TRUE(browser->open(web->url(Lighttpd::kPagePath))) << browser->log();
    EXPECT_EQ(browser->evaluate("[...document.querySelectorAll('form input')].length + ' inputs; "
                                "unlabelled: ' + [...document.querySelectorAll('form input')]"
                                ".filter(e => e.labels.length === 0).map(e => e.name).join(',')"),
              "6 inputs; unlabelled: ");
    EXPECT_EQ(browser->evaluate("document.forms[0].method"), "post");
    EXPECT_EQ(browser->evaluate("document.getElementById('poppasswd').type"), "password");
}

TEST_F(BrowserTest, CountsAndThenEmptiesTheMailboxThroughTheForm) {
    dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});

    const std::string counted = submit("Count the messages", true);
    EXPECT_NE(counted.find("Banner: +OK"), std::string::npos) << counted;
    EXPECT_NE(counted.find("Found 3 messages in mailbox"), std::string::npos) << counted;
    EXPECT_EQ(dovecot->messages().size(), 3u);

    const std::string deleted = submit("Delete every message", false);
    EXPECT_EQ(deleted, "Deleting 3 messages in mailbox\n");
    EXPECT_TRUE(dovecot->messages().empty());
}
