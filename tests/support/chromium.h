// A headless Chromium for the end-to-end tests, driven over the DevTools protocol as a person at
// the browser would act: load a page, put the focus on a field, type, click, press Enter. The
// protocol runs over a pair of pipes (--remote-debugging-pipe: JSON messages ended by a NUL
// byte), which needs no port and no WebSocket. The browser and its profile folder go when the
// value goes.
#pragma once

#include <optional>
#include <string>
#include <string_view>

class Chromium {
  public:
    // True when the chromium binary is installed.
    static bool available();

    // Starts the browser with a new, empty profile and opens one blank tab.
    Chromium();
    ~Chromium();
    Chromium(const Chromium&) = delete;
    Chromium& operator=(const Chromium&) = delete;

    // False when the browser did not start or stopped answering; the log tells why.
    bool ok() const { return !sessionId_.empty(); }
    // The browser's own messages on standard error, for a failing test's report.
    std::string log() const;

    // Loads `url` in the tab and waits until it has loaded.
    bool open(const std::string& url);

    // Evaluates a JavaScript expression in the tab and returns its value as text (the expression
    // should give a string). Nothing when it threw or the browser did not answer.
    std::optional<std::string> evaluate(const std::string& expression);

    // Waits until the tab has fully loaded a page whose address (without its query) is `url`,
    // as after submitting a form. False when that does not happen within a test's patience.
    bool waitForPage(const std::string& url);

    // Types text into the focused field, as a keyboard would.
    bool type(const std::string& text);

    // Presses and releases the Enter key.
    bool pressEnter();

    // Makes the tab a screen `width` by `height` CSS pixels at one device pixel each; below 800
    // wide it is a phone's (a mobile viewport, which honours the page's viewport meta). Pages
    // loaded from then on are laid out for it.
    bool setScreen(int width, int height);

    // A PNG image of what the tab shows; nothing when the browser did not give one.
    std::optional<std::string> screenshot();

  private:
    // Sends one command (to the tab unless `toBrowser`) and returns its reply message, skipping
    // the events in between. Empty when no reply came.
    std::string call(const std::string& method, const std::string& params, bool toBrowser = false);

    std::string dir_;
    int pid_ = -1;
    int toBrowser_ = -1;
    int fromBrowser_ = -1;
    std::string pending_; // received bytes not yet split into messages
    int nextId_ = 1;
    std::string sessionId_;
};

// The width in pixels that a PNG image's header gives; 0 when `png` is no PNG image.
unsigned pngWidth(std::string_view png);

// `text` as a JSON (and JavaScript) string literal, quotes included.
std::string jsonQuote(std::string_view text);

// The JSON string that follows `"key":` in `message`, decoded; nothing when there is none.
std::optional<std::string> jsonStringAfter(std::string_view message, std::string_view key);
