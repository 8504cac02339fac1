// A person at a browser: headless Chromium loads the form from a real lighttpd, the fields are
// filled in by keyboard, the form is submitted with Enter, and the page that comes back is read.
// Behind it the program talks to a real Dovecot over TLS on the POP3S port, with a certificate
// from a throwaway authority, in a private network.
#include "chromium.h"
#include "dovecot.h"
#include "fake_pop3_server.h"
#include "lighttpd.h"
#include "private_network.h"
#include "test_ca.h"

#include <gtest/gtest.h>

#include <memory>
#include <sstream>
#include <tuple>
#include <vector>

namespace {

constexpr uint16_t kPop3Port = 110;
constexpr uint16_t kPop3sPort = 995;

// The screens the pages must suit: a phone held upright, and a desktop window.
constexpr int kPhoneWidth = 390;
constexpr int kDesktopWidth = 1200;
constexpr int kScreenHeight = 844;
// The smallest text a page may show, in CSS pixels; a page without a viewport setting is shown on
// a phone at about 7.
constexpr double kMinFontPixels = 12;

// How a page is laid out: the width it is laid out for, the width of what it holds (wider means
// scrolling sideways), and its smallest visible text with where that is.
constexpr const char* kLayoutScript = R"((() => {
  let min = Infinity, where = '';
  const visible = e => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== 'hidden';
  const note = (e, text) => {
    const size = parseFloat(getComputedStyle(e).fontSize);
    if (size < min) { min = size; where = e.tagName + ' "' + text.trim().slice(0, 40) + '"'; }
  };
  const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
  for (let node; (node = walker.nextNode());)
    if (node.textContent.trim() && visible(node.parentElement)) note(node.parentElement, node.textContent);
  for (const e of document.querySelectorAll('input, button'))
    if (visible(e) && e.type !== 'hidden') note(e, e.value || e.textContent || e.type);
  return innerWidth + ' ' + document.documentElement.scrollWidth + ' ' + min + ' ' + where;
})())";

} // namespace

class BrowserTest : public testing::Test {
  protected:
    void SetUp() override {
        if (!Chromium::available() || !Lighttpd::available() || !Dovecot::available())
            GTEST_SKIP() << "chromium, lighttpd or dovecot is not installed "
                            "(scripts/install-deps.sh test)";
        if (!enterPrivateNetwork())
            GTEST_SKIP() << "no private network namespace here (it takes root)";
        ca = std::make_unique<TestCa>();
        DovecotOptions options;
        options.tlsPort = kPop3sPort;
        dovecot = std::make_unique<Dovecot>(
            kPop3Port, ca->issue("dovecot", "DNS:localhost,IP:127.0.0.1"), options);
        web = std::make_unique<Lighttpd>("127.0.0.1 localhost", ca->trustOnlyThis());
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

    // Opens the form and fills it in as a person would: the choices in `labels` clicked, then
    // server, user name and password typed; the focus stays in the password field.
    void fillIn(const std::vector<std::string>& labels, const char* password = Dovecot::kPassword) {
        EXPECT_TRUE(browser->open(web->url(Lighttpd::kPagePath))) << browser->log();
        for (const std::string& label : labels)
            EXPECT_TRUE(clickLabel(label)) << label;
        for (const auto& [label, value] : {std::pair{"POP3 server", "127.0.0.1"},
                                           {"User name", Dovecot::kUser},
                                           {"Password", password}}) {
            EXPECT_TRUE(focusLabelled(label)) << label;
            EXPECT_TRUE(browser->type(value)) << label;
        }
    }

    // Submits the form with Enter from the password field; returns the one-line outcome of the
    // result page that comes back.
    std::string submit() {
        EXPECT_TRUE(browser->pressEnter());
        EXPECT_TRUE(browser->waitForPage(web->url(Lighttpd::kProgramPath))) << browser->log();
        // Posted, so the password is not in the address, the history or the server's log.
        EXPECT_EQ(browser->evaluate("location.search"), "");
        return browser->evaluate("document.querySelector('h1').innerText").value_or("(no page)");
    }

    // The page now shown suits a screen `width` wide: laid out for that width, nothing wider, no
    // text smaller than kMinFontPixels; and the screenshot is of that width.
    void expectReadableAt(int width, const std::string& page) {
        SCOPED_TRACE(page + " at " + std::to_string(width) + " px");
        const std::string layout = browser->evaluate(kLayoutScript).value_or("(no answer)");
        int innerWidth = 0, scrollWidth = 0;
        double minFont = 0;
        std::istringstream(layout) >> innerWidth >> scrollWidth >> minFont;
        EXPECT_EQ(innerWidth, width) << layout;
        EXPECT_LE(scrollWidth, width) << layout;
        EXPECT_GE(minFont, kMinFontPixels) << layout;
        const auto png = browser->screenshot();
        ASSERT_TRUE(png);
        EXPECT_EQ(pngWidth(*png), static_cast<unsigned>(width));
    }

    std::unique_ptr<TestCa> ca;
    std::unique_ptr<Dovecot> dovecot;
    std::unique_ptr<Lighttpd> web;
    std::unique_ptr<Chromium> browser;
};

TEST_F(BrowserTest, EveryFieldOfTheFormHasALabel) {
    ASSERT_TRUE(browser->open(web->url(Lighttpd::kPagePath))) << browser->log();
    const std::string fields = "[...document.querySelectorAll('form input:not([type=hidden])')]";
    EXPECT_EQ(browser->evaluate(fields + ".length + ' inputs; unlabelled: ' + " + fields +
                                ".filter(e => e.labels.length === 0).map(e => e.name).join(',')"),
              "12 inputs; unlabelled: ");
    EXPECT_EQ(browser->evaluate("document.forms[0].method"), "post");
    EXPECT_EQ(browser->evaluate("document.getElementById('poppasswd').type"), "password");
    // TLS unless the user chooses otherwise.
    EXPECT_TRUE(clickLabel("Secure (POP3 over TLS, port 995)"));
    EXPECT_EQ(browser->evaluate("document.querySelector('input[name=security]:checked').value"),
              "tls");
}

// The server field takes what the program takes, and nothing with a port.
TEST_F(BrowserTest, TheServerFieldTakesWhatTheProgramTakes) {
    ASSERT_TRUE(browser->open(web->url(Lighttpd::kPagePath))) << browser->log();
    for (const auto& [server, valid] : {std::pair{"pop.example.org", true},
                                        {"192.0.2.1", true},
                                        {"pop3s://pop.example.org", true},
                                        {"POP3://pop.example.org/", true},
                                        {"[2001:db8::1]", true},
                                        {"pop3s://[::1]", true},
                                        {"[::1]:110", false},
                                        {"2001:db8::1", false},
                                        {"pop.example.org/", false},
                                        {"pop.example.org:995", false},
                                        {"pop3s://pop.example.org:995", false},
                                        {"pop.example.org/inbox", false},
                                        {"imap://pop.example.org", false},
                                        {"a b", false}}) {
        const auto result = browser->evaluate(
            "(() => { const f = document.getElementById('popserver'); f.value = " +
            jsonQuote(server) + "; return f.validity.valid ? 'valid' : 'invalid'; })()");
        EXPECT_EQ(result, valid ? "valid" : "invalid") << server;
    }
}

TEST_F(BrowserTest, CountsAndThenEmptiesTheMailboxOverTls) {
    dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});

    for (const int width : {kPhoneWidth, kDesktopWidth}) {
        ASSERT_TRUE(browser->setScreen(width, kScreenHeight));
        fillIn({"Count the messages", "Show the conversation with the server"});
        EXPECT_EQ(browser->evaluate("document.getElementById('go').textContent"), "Count messages");
        expectReadableAt(width, "the form");
        EXPECT_EQ(submit(), "3 messages in the mailbox");
        const std::string details =
            browser->evaluate("document.querySelector('pre').innerText").value_or("");
        EXPECT_NE(details.find("Banner: +OK"), std::string::npos) << details;
        expectReadableAt(width, "the count");
    }
    // STARTTLS on port 110, which this Dovecot offers beside its TLS port.
    fillIn({"STARTTLS on port 110", "Count the messages"});
    EXPECT_EQ(submit(), "3 messages in the mailbox");
    EXPECT_EQ(dovecot->messages().size(), 3u);

    // A deletion is not sent without the tick.
    ASSERT_TRUE(browser->setScreen(kPhoneWidth, kScreenHeight));
    fillIn({"Delete every message"});
    EXPECT_EQ(browser->evaluate("document.getElementById('go').textContent"), "Delete messages");
    EXPECT_TRUE(browser->pressEnter());
    EXPECT_EQ(browser->evaluate("location.pathname + ' ' + "
                                "document.getElementById('confirm').validity.valueMissing"),
              std::string(Lighttpd::kPagePath) + " true");
    EXPECT_EQ(dovecot->messages().size(), 3u);

    EXPECT_TRUE(clickLabel("Yes, delete every message in this mailbox"));
    EXPECT_TRUE(focusLabelled("Password"));
    EXPECT_EQ(submit(), "3 messages deleted");
    expectReadableAt(kPhoneWidth, "the deletion");
    EXPECT_TRUE(dovecot->messages().empty());

    // The way back leads to the form.
    EXPECT_EQ(browser->evaluate("document.querySelector('a').href"), web->url(Lighttpd::kPagePath));
}

namespace {

// Whether the age and size fields are shown and would be sent: "shown enabled", "hidden disabled"
// and so on, one word pair per field.
constexpr const char* kLimitsScript = R"((() => ['older_than', 'keep_under'].map(id => {
  const e = document.getElementById(id);
  return (e.getClientRects().length > 0 ? 'shown' : 'hidden') + ' ' +
         (e.disabled ? 'disabled' : 'enabled');
}).join(', '))())";

// The limits the form would send now, as "name=value" joined by "&".
constexpr const char* kSentLimitsScript = R"((() =>
  [...new FormData(document.forms[0])].filter(([name]) => ['older_than', 'keep_under'].includes(name))
    .map(([name, value]) => name + '=' + value).join('&'))())";

const std::string kLimitsShown = "shown enabled, shown enabled";
const std::string kLimitsHidden = "hidden disabled, hidden disabled";

} // namespace

// The age and size limits belong to a deletion: they show when "delete" is chosen and go (and
// are not sent) when a count is, at either width; they take what the program takes.
TEST_F(BrowserTest, TheAgeAndSizeLimitsShowOnlyForADeletion) {
    dovecot->seed({sampleMessage("one"), sampleMessage("two"), sampleMessage("three")});
    for (const int width : {kPhoneWidth, kDesktopWidth}) {
        SCOPED_TRACE(std::to_string(width) + " px");
        ASSERT_TRUE(browser->setScreen(width, kScreenHeight));
        ASSERT_TRUE(browser->open(web->url(Lighttpd::kPagePath))) << browser->log();
        EXPECT_EQ(browser->evaluate(kLimitsScript), kLimitsHidden); // a count is chosen at first
        EXPECT_TRUE(clickLabel("Delete every message"));
        EXPECT_EQ(browser->evaluate(kLimitsScript), kLimitsShown);
        expectReadableAt(width, "the form with its limits");
        // A limit left empty is not sent: the program refuses a limit without a number.
        EXPECT_EQ(browser->evaluate(kSentLimitsScript), "");
        // A limit typed in makes the tick say that not every message goes.
        EXPECT_TRUE(focusLabelled("Delete only mail older than this many days"));
        EXPECT_TRUE(browser->type("30"));
        EXPECT_EQ(browser->evaluate(kSentLimitsScript), "older_than=30");
        EXPECT_TRUE(clickLabel("Yes, delete the messages these limits select"));
        EXPECT_TRUE(clickLabel("Count the messages"));
        EXPECT_EQ(browser->evaluate(kLimitsScript), kLimitsHidden);
        EXPECT_TRUE(clickLabel("Delete every message"));
        EXPECT_EQ(browser->evaluate(kLimitsScript), kLimitsShown);
        EXPECT_TRUE(
            focusLabelled("Delete the oldest mail until the mailbox is under this many MB"));
    }

    // The fields take what the program takes: whole numbers within its bounds.
    for (const auto& [id, value, valid] : {std::tuple{"older_than", "1", true},
                                           {"older_than", "36500", true},
                                           {"older_than", "0", false},
                                           {"older_than", "36501", false},
                                           {"older_than", "1.5", false},
                                           {"keep_under", "1", true},
                                           {"keep_under", "1048576", true},
                                           {"keep_under", "0", false},
                                           {"keep_under", "1048577", false}}) {
        const auto result =
            browser->evaluate("(() => { const f = document.getElementById(" + jsonQuote(id) +
                              "); f.value = " + jsonQuote(value) +
                              "; return f.validity.valid ? 'valid' : 'invalid'; })()");
        EXPECT_EQ(result, valid ? "valid" : "invalid") << id << " " << value;
    }

    // A limit typed in and then left for a count is not sent: the count goes ahead (the program
    // would refuse it with a limit) and nothing is deleted.
    fillIn({"Delete every message"});
    EXPECT_TRUE(focusLabelled("Delete only mail older than this many days"));
    EXPECT_TRUE(browser->type("30"));
    EXPECT_TRUE(clickLabel("Count the messages"));
    EXPECT_TRUE(focusLabelled("Password"));
    EXPECT_EQ(submit(), "3 messages in the mailbox");
    EXPECT_EQ(dovecot->messages().size(), 3u);
}

namespace {

// The delete button and its warning as shown: the button's text, background and text colours,
// and whether the warning takes up room on the page.
constexpr const char* kDangerScript = R"((() => {
  const go = getComputedStyle(document.getElementById('go'));
  const warning = document.getElementById('delete-warning').getClientRects().length > 0;
  return document.getElementById('go').textContent + ', ' + go.backgroundColor + ' on ' +
         go.color + ', warning ' + (warning ? 'shown' : 'hidden');
})())";

// Where the page's content sits: its left edge and width, in CSS pixels.
constexpr const char* kColumnScript = R"((() => {
  const box = document.querySelector('main').getBoundingClientRect();
  return Math.round(box.left) + ' ' + Math.round(box.width);
})())";

const std::string kRed = "rgb(197, 34, 31) on rgb(255, 255, 255)";

} // namespace

// A deletion looks like one: the button turns red and the warning appears only once "delete" is
// chosen, and both go back when a count is chosen again, at either width.
TEST_F(BrowserTest, TheDeleteButtonIsRedAndWarnsOnlyForADeletion) {
    for (const int width : {kPhoneWidth, kDesktopWidth}) {
        SCOPED_TRACE(std::to_string(width) + " px");
        ASSERT_TRUE(browser->setScreen(width, kScreenHeight));
        ASSERT_TRUE(browser->open(web->url(Lighttpd::kPagePath))) << browser->log();
        const std::string counting = browser->evaluate(kDangerScript).value_or("(no answer)");
        EXPECT_EQ(counting.rfind("Count messages, ", 0), 0u) << counting;
        EXPECT_EQ(counting.find(kRed), std::string::npos) << counting;
        EXPECT_NE(counting.find("warning hidden"), std::string::npos) << counting;

        EXPECT_TRUE(clickLabel("Delete every message"));
        EXPECT_EQ(browser->evaluate(kDangerScript), "Delete messages, " + kRed + ", warning shown");
        expectReadableAt(width, "the form for a deletion");

        EXPECT_TRUE(clickLabel("Count the messages"));
        EXPECT_EQ(browser->evaluate(kDangerScript), counting);
    }
}

// A wrong password: the page says so in plain words, with the server's own reply in the details,
// and the answer sits where the form was, neither wider nor narrower, at either width.
TEST_F(BrowserTest, ARefusedLoginIsSaidInPlainWordsWhereTheFormWas) {
    dovecot->seed({sampleMessage("one")});
    for (const int width : {kPhoneWidth, kDesktopWidth}) {
        SCOPED_TRACE(std::to_string(width) + " px");
        ASSERT_TRUE(browser->setScreen(width, kScreenHeight));
        fillIn({"Count the messages"}, "not the password");
        const std::string form = browser->evaluate(kColumnScript).value_or("(no answer)");
        EXPECT_EQ(submit(), "The server refused this user name and password");
        const std::string details =
            browser->evaluate("document.querySelector('pre').innerText").value_or("");
        EXPECT_NE(details.find("login failed: -ERR [AUTH] Authentication failed."),
                  std::string::npos)
            << details;
        EXPECT_EQ(browser->evaluate(kColumnScript), form);
        expectReadableAt(width, "the refused login");
    }
    EXPECT_EQ(dovecot->messages().size(), 1u);
}
