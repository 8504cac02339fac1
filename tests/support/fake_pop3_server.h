// A scripted POP3 server for the end-to-end tests: it listens on a loopback port, accepts one
// connection, answers every line it receives from a responder and records the lines. It plays the
// faults a real server will not produce: wrong replies, replies cut short, a connection closed in
// the middle.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A broken network: after this many bytes of its output the server stops in the middle of
// whatever it was sending and closes the connection, or resets it (RST).
struct NetworkFault {
    size_t afterBytes = SIZE_MAX;
    bool reset = false;
    // A slow link: the greeting goes out one byte at a time, this many milliseconds apart, until
    // it is all sent or the client goes (0: at once). Any time limit on a whole line runs out
    // long before a greeting of a few dozen bytes is through, whatever the machine's speed.
    int greetingByteGapMs = 0;
};

class FakePop3Server {
  public:
    // Answers one received line (without its line end). The bytes returned are sent as they are;
    // nullopt closes the connection instead. Bytes that begin with kAwaitNextCommand are held back
    // (without it) until the client has sent another command, or a while has passed.
    using Responder = std::function<std::optional<std::string>(const std::string& line)>;

    // Whether a scripted server answers CAPA from its script like any other line, or refuses it
    // on its own, as a server of RFC 1939 alone does, leaving the script to the other commands.
    enum class Capa { Scripted, Refused };

    // A fixed script: `script[0]` is the greeting, `script[i]` the answer to the i-th line
    // received. When the script runs out the server closes the connection; an empty script
    // closes it at once.
    explicit FakePop3Server(std::vector<std::string> script, Capa capa = Capa::Scripted);

    static constexpr std::string_view kAwaitNextCommand = "\x01await\x01";
    // Bytes that begin with this are sent (without it), and then whatever else came in the same
    // read is dropped unanswered: a server that hands the connection to another process there.
    static constexpr std::string_view kDropPending = "\x01drop\x01";
    // Bytes that begin with this are sent (without it), and then the connection is closed: a
    // server that hangs up after its refusal (popa3d, after a wrong password).
    static constexpr std::string_view kHangUp = "\x01hangup\x01";

    // A part of an answer too large to build: `times` copies of `line`, generated as they are
    // sent. It may stand anywhere in the bytes a responder returns. sent() records it as the text
    // returned here, not as the bytes it stands for, and a NetworkFault does not count them.
    static std::string repeated(std::string_view line, size_t times);

    // Sends `greeting` (nothing if empty), then answers each line with `responder`; takes up to
    // `connections` connections one after the other, all answered by the same responder (a
    // client that tries again).
    FakePop3Server(std::string greeting, Responder responder, uint16_t port = 0,
                   NetworkFault fault = {}, int connections = 1);

    ~FakePop3Server();
    FakePop3Server(const FakePop3Server&) = delete;
    FakePop3Server& operator=(const FakePop3Server&) = delete;

    uint16_t port() const { return port_; }
    // "127.0.0.1:PORT", the server argument that reaches this server.
    std::string address() const;

    // The lines received so far, without their line ends. Waits for the connection to end first.
    std::vector<std::string> received();

    // The most commands the client had sent ahead, unanswered, at any time: 1 for a client that
    // waits for every reply. Waits for the connection to end first.
    int mostCommandsInFlight();

    // The lines received after a first CAPA, or all of them when the client did not start with
    // CAPA: what a client that asks CAPA before its login sent for the rest of the session.
    std::vector<std::string> receivedAfterCapa();

    // Everything the server sent. Waits for the connection to end first.
    std::string sent();

  private:
    void start(std::string greeting, Responder responder, uint16_t port);
    bool send(int client, const std::string& bytes);
    bool trickle(int client, const std::string& bytes);
    bool sendAnswer(int client, std::string_view answer);
    bool sendRepeated(int client, std::string_view line, size_t times);
    void serve(std::string greeting, Responder responder);
    bool serveOne(const std::string& greeting, Responder& responder);

    bool hangUpAtOnce_ = false;
    int connections_ = 1;
    int listener_ = -1;
    int stop_ = -1; // an eventfd: written when the owner stops waiting for a client
    uint16_t port_ = 0;
    std::thread thread_;
    std::mutex mutex_;
    std::vector<std::string> received_;
    int mostInFlight_ = 0;
    NetworkFault fault_;
    std::string sent_;
};

// A mailbox with POP3's deletion semantics (RFC 1939): DELE marks a message, RSET clears every
// mark, QUIT removes the marked messages. Its knobs play a server's refusals; its results tell
// what a run really deleted.
struct FakeMailbox {
    std::vector<std::string> messages; // whole messages with CRLF line ends
    // What UIDL names each message; a message beyond the list is "uid<n>".
    std::vector<std::string> uids;
    bool pipelining = false; // list PIPELINING in the CAPA reply
    int capaDelayMs = 0;     // think this long before answering CAPA
    // A received line found here gets this answer instead (an empty answer closes the connection).
    std::map<std::string, std::string> overrides;
    // DELE n is refused on the given attempt (1: the first DELE n received, 2: the second...).
    std::map<int, int> refuseDele;
    bool refuseRset = false;
    std::string closeAfter; // close the connection on receiving this line instead of answering
    // A line that begins with this is answered and then whatever else came with it in the same
    // read is lost, as Courier's login loses what came in the same write as PASS when it hands
    // the connection to the mailbox's process.
    std::string handsOffAfter;
    // A line that begins with this is answered, and then the connection is closed.
    std::string hangsUpAfter;
    // TOP's status line, before its line end (solid-pop3d's has a trailing blank: "+OK ").
    std::string topStatus = "+OK";
    // DELE of a message already marked is answered "+OK" again, as GNU Mailutils does, rather
    // than refused: a DELE sent twice shows only in deleAttempts.
    bool deleAgainAccepted = false;
    // QUIT's status line when it commits, before its line end (Mailutils': a bare "+OK").
    std::string quitStatus = "+OK bye";
    // Added to the status line of every answer, before its line end: a long one tells whether the
    // client reads each reply to its very end.
    std::string statusPadding;

    // Results.
    std::set<int> marked;  // marked for deletion now
    std::set<int> removed; // removed by QUIT
    bool quit = false;
    std::map<int, int> deleAttempts;
    bool capaAnswered = false;
    bool probed = false; // the first command after CAPA was held back to see the client pipeline
};

// A responder that serves `mailbox` like a small, well-mannered POP3 server: USER, PASS, STAT,
// CAPA, LIST, UIDL, TOP, DELE, RSET and QUIT succeed unless the mailbox's knobs say otherwise.
FakePop3Server::Responder mailboxResponder(std::shared_ptr<FakeMailbox> mailbox);

// The same for a mailbox holding `messages`, with `overrides`.
FakePop3Server::Responder mailboxResponder(std::vector<std::string> messages,
                                           std::map<std::string, std::string> overrides = {});

// A message with the given subject and `bodyLines` numbered body lines, CRLF line ends.
std::string sampleMessage(const std::string& subject, int bodyLines = 3);
