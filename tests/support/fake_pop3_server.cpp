/*
 * A scripted POP3 peer on a loopback port. start() binds the listener, makes an eventfd for the
 * destructor to signal, and runs serve() on a thread that takes up to connections_ clients in
 * turn. Each client gets the greeting, then every line it sends goes to a Responder. An answer may
 * begin with the control prefixes kAwaitNextCommand, kHangUp or kDropPending, and may embed
 * repeated() runs that sendAnswer expands while streaming. NetworkFault cuts or slows output,
 * counted against sent_. received(), sent() and mostCommandsInFlight() join the thread first, so
 * they block until serving ends. mailboxResponder plays a whole mailbox kept in a shared
 * FakeMailbox.
 */
#include "fake_pop3_server.h"

#include "loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <stdexcept>
#include <thread>

namespace {

// No test conversation takes this long; a client that never comes or never leaves must not hang
// the suite.
constexpr int kIdleLimitMs = 20000;

// Loops over partial sends. MSG_NOSIGNAL turns a closed peer into an error return instead of a
// SIGPIPE.
bool sendAll(int fd, const std::string& bytes) {
    size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t sent = send(fd, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        done += static_cast<size_t>(sent);
    }
    return true;
}

// poll also reports a hang-up as ready. recv then returns 0 and the read loop ends.
bool waitReadable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return poll(&p, 1, kIdleLimitMs) == 1;
}

// Waits for a client to connect, or for the owner to give up on one (`stop` readable): a test
// whose program never got as far as connecting need not wait out the idle limit. A client already
// waiting to be accepted is taken all the same.
bool awaitClient(int listener, int stop) {
    pollfd p[2] = {{listener, POLLIN, 0}, {stop, POLLIN, 0}};
    return poll(p, 2, kIdleLimitMs) >= 1 && (p[0].revents & POLLIN) != 0;
}

// Holds a reply back until the client has sent another command: a pipelining client does so at
// once, which makes pipelining observable without timing. Gives up after a while, so that a client
// that waits for every reply is only slowed down.
void awaitAnotherLine(int client, std::string& pending) {
    constexpr int kPatienceMs = 2000;
    pollfd p{client, POLLIN, 0};
    // Reads until pending holds a complete line or the client stays silent for 2 seconds. The
    // bytes read stay in pending, so serveOne answers them as the next commands.
    while (pending.find('\n') == std::string::npos && poll(&p, 1, kPatienceMs) == 1) {
        char chunk[4096];
        const ssize_t got = recv(client, chunk, sizeof chunk, 0);
        if (got <= 0)
            return;
        pending.append(chunk, static_cast<size_t>(got));
    }
}

} // namespace

FakePop3Server::FakePop3Server(std::vector<std::string> script, Capa capa) {
    // Script entry 0 is the greeting, and later entries answer the received lines one each,
    // whatever the line says. For example, with {"+OK hi\r\n", "+OK\r\n"}, the first command gets
    // "+OK\r\n" and the second ends the connection. A refused CAPA does not use up an entry. An
    // empty script hangs up right after connecting.
    hangUpAtOnce_ = script.empty();
    std::string greeting = script.empty() ? std::string() : script.front();
    start(
        std::move(greeting),
        [script = std::move(script), capa,
         next = size_t{1}](const std::string& line) mutable -> std::optional<std::string> {
            if (capa == Capa::Refused && line == "CAPA")
                return "-ERR unknown command\r\n";
            if (next >= script.size())
                return std::nullopt;
            return script[next++];
        },
        0);
}

FakePop3Server::FakePop3Server(std::string greeting, Responder responder, uint16_t port,
                               NetworkFault fault, int connections)
    : connections_(connections), fault_(fault) {
    start(std::move(greeting), std::move(responder), port);
}

void FakePop3Server::start(std::string greeting, Responder responder, uint16_t port) {
    port_ = port;
    listener_ = bindLoopback(port_, 4);
    if (listener_ < 0)
        throw std::runtime_error(std::string("fake server cannot listen: ") + strerror(errno));
    // An eventfd can be polled together with the listener and the client, which lets the
    // destructor wake awaitClient and trickle.
    stop_ = eventfd(0, EFD_CLOEXEC);
    if (stop_ < 0) {
        close(listener_);
        throw std::runtime_error(std::string("fake server cannot make its stop event: ") +
                                 strerror(errno));
    }
    thread_ = std::thread(&FakePop3Server::serve, this, std::move(greeting), std::move(responder));
}

// Only waits on the listener or in trickle are woken. A connection already in its read loop runs
// until it ends or reaches the idle limit.
FakePop3Server::~FakePop3Server() {
    // The test is over: a client that has not connected by now never will.
    const uint64_t one = 1;
    if (write(stop_, &one, sizeof one) != sizeof one)
        std::perror("fake server: waking the server thread");
    // The thread may already have been joined by received(), sent() or mostCommandsInFlight().
    if (thread_.joinable())
        thread_.join();
    close(stop_);
    close(listener_);
}

std::string FakePop3Server::address() const {
    return "127.0.0.1:" + std::to_string(port_);
}

int FakePop3Server::mostCommandsInFlight() {
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return mostInFlight_;
}

// Drops a single leading CAPA, so tests can compare command sequences whether or not the client
// asked for capabilities.
std::vector<std::string> FakePop3Server::receivedAfterCapa() {
    std::vector<std::string> lines = received();
    if (!lines.empty() && lines.front() == "CAPA")
        lines.erase(lines.begin());
    return lines;
}

std::string FakePop3Server::sent() {
    if (thread_.joinable())
        thread_.join();
    return sent_;
}

// Sends `bytes`, unless the fault strikes first: then only the bytes before it go out, and the
// connection ends there. Returns false when the connection is over.
bool FakePop3Server::send(int client, const std::string& bytes) {
    // The fault budget counts all bytes sent so far across connections, and afterBytes of SIZE_MAX
    // means no fault. For example, with afterBytes 10 and 6 bytes already sent, an 11-byte reply
    // sends only its first 4 bytes and returns false. A send that exactly uses up the budget also
    // ends the connection.
    const size_t allowed = fault_.afterBytes - std::min(fault_.afterBytes, sent_.size());
    const bool struck = bytes.size() >= allowed && fault_.afterBytes != SIZE_MAX;
    const std::string part = struck ? bytes.substr(0, allowed) : bytes;
    const bool sent = sendAll(client, part);
    sent_ += part;
    // This only sets the option. The reset is sent when serveOne later closes the socket.
    if (struck && fault_.reset) {
        const linger abort{1, 0}; // closing now sends RST instead of FIN
        setsockopt(client, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
    }
    return sent && !struck;
}

// Sends `bytes` one at a time, fault_.greetingByteGapMs apart; false once the client has closed
// or sent something (it gave up) or the owner stops waiting.
bool FakePop3Server::trickle(int client, const std::string& bytes) {
    // Any readiness on the client or on stop_, or a poll error, ends the trickle. Only a full gap
    // of silence lets the next byte go.
    for (const char byte : bytes) {
        if (!sendAll(client, std::string(1, byte)))
            return false;
        sent_ += byte;
        pollfd p[2] = {{client, POLLIN, 0}, {stop_, POLLIN, 0}};
        if (poll(p, 2, fault_.greetingByteGapMs) != 0)
            return false;
    }
    return true;
}

namespace {

// How a repeated part is written into an answer: the mark, the count, the line's length, each
// ended by the mark's last byte, then the line.
constexpr std::string_view kRepeatMark = "\x01repeat\x01";

} // namespace

// The encoding is the mark, the count, \x01, the line length, \x01, then the line. For example,
// repeated("x\r\n", 3) is the mark followed by "3\x01" "3\x01" "x\r\n".
std::string FakePop3Server::repeated(std::string_view line, size_t times) {
    return std::string(kRepeatMark) + std::to_string(times) + "\x01" + std::to_string(line.size()) +
           "\x01" + std::string(line);
}

// Sends the copies in chunks of whole copies, some 64 KiB each: memory stays flat however many.
bool FakePop3Server::sendRepeated(int client, std::string_view line, size_t times) {
    constexpr size_t kChunkBytes = 64 * 1024;
    // A chunk holds at least one copy. For example, a 10-byte line gives 6553 copies per chunk,
    // and 10000 copies go out as one full chunk plus one of 3447. These bytes bypass the fault
    // budget.
    const size_t perChunk = std::max<size_t>(1, kChunkBytes / std::max<size_t>(1, line.size()));
    std::string chunk;
    for (size_t i = 0; i < std::min(perChunk, times); ++i)
        chunk += line;
    for (size_t left = times; left > 0;) {
        const size_t now = std::min(perChunk, left);
        if (!sendAll(client, now == perChunk ? chunk : chunk.substr(0, now * line.size())))
            return false;
        left -= now;
    }
    return true;
}

// Sends an answer, generating its repeated parts.
bool FakePop3Server::sendAnswer(int client, std::string_view answer) {
    // Text around the marks goes through send(), so faults apply to it. The text before the first
    // mark is sent even when it is empty, so an empty answer still ends the connection once the
    // fault budget is used up.
    for (bool first = true;; first = false) {
        const size_t mark = answer.find(kRepeatMark);
        const std::string before(answer.substr(0, mark));
        if ((first || !before.empty()) && !send(client, before))
            return false;
        if (mark == std::string_view::npos)
            return true;
        answer.remove_prefix(mark);
        const size_t countEnd = answer.find('\x01', kRepeatMark.size());
        const size_t lengthEnd = answer.find('\x01', countEnd + 1);
        // stoul stops at the \x01 after the digits, so the count and the length each parse from
        // their own field.
        const size_t times = std::stoul(std::string(answer.substr(kRepeatMark.size())));
        const size_t length = std::stoul(std::string(answer.substr(countEnd + 1)));
        const std::string_view line = answer.substr(lengthEnd + 1, length);
        // sent_ keeps the encoded form and not the expanded copies, so sent() stays small and the
        // fault budget counts the encoding's bytes.
        sent_ += answer.substr(0, lengthEnd + 1 + length);
        if (!sendRepeated(client, line, times))
            return false;
        answer.remove_prefix(lengthEnd + 1 + length);
    }
}

std::vector<std::string> FakePop3Server::received() {
    if (thread_.joinable())
        thread_.join();
    std::lock_guard lock(mutex_);
    return received_;
}

void FakePop3Server::serve(std::string greeting, Responder responder) {
    // Stops early when a wait for a client ends without one.
    for (int i = 0; i < connections_; ++i)
        if (!serveOne(greeting, responder))
            return;
}

// Serves one connection to its end; false when none came.
bool FakePop3Server::serveOne(const std::string& greeting, Responder& responder) {
    if (!awaitClient(listener_, stop_))
        return false;
    const int client = accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0)
        return false;
    // With a hang-up at once, the greeting may still go out, but no command is read before
    // closing.
    bool open = !hangUpAtOnce_;
    if (fault_.greetingByteGapMs > 0)
        open = trickle(client, greeting) && open;
    else if (!greeting.empty() || fault_.afterBytes == 0)
        open = send(client, greeting) && open;
    std::string pending;
    while (open && waitReadable(client)) {
        char chunk[4096];
        const ssize_t got = recv(client, chunk, sizeof chunk, 0);
        if (got <= 0)
            break;
        pending.append(chunk, static_cast<size_t>(got));
        size_t end;
        while (open && (end = pending.find('\n')) != std::string::npos) {
            std::string line = pending.substr(0, end);
            pending.erase(0, end + 1);
            // Counts this command plus complete lines already waiting behind it. For example,
            // "LIST\r\nUIDL\r\n" arriving in one read gives 2 for LIST.
            const int inFlight =
                1 + static_cast<int>(std::count(pending.begin(), pending.end(), '\n'));
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            {
                std::lock_guard lock(mutex_);
                received_.push_back(line);
                mostInFlight_ = std::max(mostInFlight_, inFlight);
            }
            // No answer ends the connection.
            auto answer = responder(line);
            // Each prefix is recognised only at the start of what is left after stripping the ones
            // checked before it: await first, then hang-up, then drop-pending.
            if (answer && answer->rfind(kAwaitNextCommand, 0) == 0) {
                answer->erase(0, kAwaitNextCommand.size());
                awaitAnotherLine(client, pending);
            }
            const bool hangsUp = answer && answer->rfind(kHangUp, 0) == 0;
            if (hangsUp)
                answer->erase(0, kHangUp.size());
            const bool handsOff = answer && answer->rfind(kDropPending, 0) == 0;
            if (handsOff)
                answer->erase(0, kDropPending.size());
            open = answer.has_value() && sendAnswer(client, *answer) && !hangsUp;
            // Commands the client already sent behind this one are discarded unanswered.
            if (handsOff)
                pending.clear();
        }
    }
    // If a reset fault set SO_LINGER to zero, this close sends RST.
    close(client);
    return true;
}

namespace {

// The head of `message` and its first `bodyLines` body lines, dot-stuffed, as a TOP reply.
std::string topReply(const std::string& message, long bodyLines, const std::string& status) {
    // Copies the head whole, then counts body lines after the blank line, and prefixes a dot to
    // lines starting with '.'. For example, "A: 1\r\n\r\nx\r\n.y\r\n" with one body line gives the
    // status, "A: 1\r\n", "\r\n", "x\r\n", ".\r\n".
    std::string reply = status + "\r\n";
    bool inBody = false;
    long bodySeen = 0;
    size_t start = 0;
    while (start < message.size()) {
        size_t end = message.find("\r\n", start);
        end = end == std::string::npos ? message.size() : end + 2;
        const std::string line = message.substr(start, end - start);
        start = end;
        if (inBody && bodySeen++ >= bodyLines)
            break;
        reply += (line[0] == '.' ? "." : "") + line;
        if (line == "\r\n")
            inBody = true;
    }
    return reply + ".\r\n";
}

} // namespace

namespace {

// Overrides win over everything, and an empty override closes the connection, as does closeAfter.
// USER and PASS always succeed, and STAT counts marked messages too.
std::optional<std::string> answerLine(const std::shared_ptr<FakeMailbox>& mailbox,
                                      const std::string& line) {
    {
        FakeMailbox& box = *mailbox;
        if (const auto found = box.overrides.find(line); found != box.overrides.end()) {
            if (found->second.empty())
                return std::nullopt;
            return found->second;
        }
        if (line == box.closeAfter)
            return std::nullopt;
        if (line.rfind("USER ", 0) == 0 || line.rfind("PASS ", 0) == 0)
            return "+OK\r\n";
        if (line == "STAT") {
            size_t size = 0;
            for (const auto& m : box.messages)
                size += m.size();
            return "+OK " + std::to_string(box.messages.size()) + " " + std::to_string(size) +
                   "\r\n";
        }
        // The first command after a CAPA that offered PIPELINING, other than the ones handled
        // above, gets kAwaitNextCommand. probed is set before the recursive call, so the inner
        // call answers it normally.
        if (box.capaAnswered && box.pipelining && !box.probed) {
            box.probed = true;
            auto answer = answerLine(mailbox, line);
            if (answer)
                answer->insert(0, FakePop3Server::kAwaitNextCommand);
            return answer;
        }
        if (line == "CAPA") {
            box.capaAnswered = true;
            // The delay runs on the server thread, so it holds up the whole conversation.
            std::this_thread::sleep_for(std::chrono::milliseconds(box.capaDelayMs));
            return std::string("+OK\r\nTOP\r\nUSER\r\n") +
                   (box.pipelining ? "PIPELINING\r\n" : "") + "UIDL\r\n.\r\n";
        }
        const long count = static_cast<long>(box.messages.size());
        long number = 0, lines = 0;
        // Both numbers are needed, and a marked message answers as if absent.
        if (std::sscanf(line.c_str(), "TOP %ld %ld", &number, &lines) == 2) {
            if (number < 1 || number > count || box.marked.count(static_cast<int>(number)))
                return "-ERR no such message\r\n";
            return topReply(box.messages[static_cast<size_t>(number - 1)], lines, box.topStatus);
        }
        if (std::sscanf(line.c_str(), "DELE %ld", &number) == 1) {
            const int n = static_cast<int>(number);
            // Every DELE of a number counts as an attempt, even failed ones. refuseDele names the
            // attempt to refuse: {2, 1} refuses the first DELE 2 and accepts a retry. With
            // deleAgainAccepted, repeating a DELE for a marked message succeeds, since that test
            // comes before the range check.
            const int attempt = ++box.deleAttempts[n];
            if (box.deleAgainAccepted && box.marked.count(n))
                return "+OK message marked for deletion\r\n";
            if (number < 1 || number > count || box.marked.count(n))
                return "-ERR no such message\r\n";
            if (const auto refuse = box.refuseDele.find(n);
                refuse != box.refuseDele.end() && refuse->second == attempt)
                return "-ERR cannot delete that one\r\n";
            box.marked.insert(n);
            return "+OK marked\r\n";
        }
        // LIST and UIDL leave out marked messages. Numbers beyond box.uids get "uid" plus the
        // number.
        if (line == "LIST") {
            std::string listing = "+OK\r\n";
            for (long n = 1; n <= count; ++n)
                if (!box.marked.count(static_cast<int>(n)))
                    listing += std::to_string(n) + " " +
                               std::to_string(box.messages[static_cast<size_t>(n - 1)].size()) +
                               "\r\n";
            return listing + ".\r\n";
        }
        if (line == "UIDL") {
            std::string listing = "+OK\r\n";
            for (long n = 1; n <= count; ++n)
                if (!box.marked.count(static_cast<int>(n)))
                    listing += std::to_string(n) + " " +
                               (static_cast<size_t>(n) <= box.uids.size()
                                    ? box.uids[static_cast<size_t>(n - 1)]
                                    : "uid" + std::to_string(n)) +
                               "\r\n";
            return listing + ".\r\n";
        }
        if (line == "RSET") {
            if (box.refuseRset)
                return "-ERR not now\r\n";
            box.marked.clear();
            return "+OK\r\n";
        }
        // The messages marked at QUIT are recorded as removed.
        if (line == "QUIT") {
            box.quit = true;
            box.removed = box.marked;
            return box.quitStatus + "\r\n";
        }
        return "-ERR unknown command\r\n";
    }
}

} // namespace

// Prefixes are inserted at the front, so a line matching both ends up with kHangUp before
// kDropPending, the order the server strips them in. The padding goes before the first CRLF,
// lengthening only the status line.
FakePop3Server::Responder mailboxResponder(std::shared_ptr<FakeMailbox> mailbox) {
    return [mailbox](const std::string& line) -> std::optional<std::string> {
        auto answer = answerLine(mailbox, line);
        if (answer && !mailbox->handsOffAfter.empty() && line.rfind(mailbox->handsOffAfter, 0) == 0)
            answer->insert(0, FakePop3Server::kDropPending);
        if (answer && !mailbox->hangsUpAfter.empty() && line.rfind(mailbox->hangsUpAfter, 0) == 0)
            answer->insert(0, FakePop3Server::kHangUp);
        if (answer && !mailbox->statusPadding.empty())
            if (const size_t end = answer->find("\r\n"); end != std::string::npos)
                answer->insert(end, mailbox->statusPadding);
        return answer;
    };
}

FakePop3Server::Responder mailboxResponder(std::vector<std::string> messages,
                                           std::map<std::string, std::string> overrides) {
    auto mailbox = std::make_shared<FakeMailbox>();
    mailbox->messages = std::move(messages);
    mailbox->overrides = std::move(overrides);
    return mailboxResponder(mailbox);
}

// Three header lines, a blank line, then bodyLines numbered lines, all CRLF-ended as topReply
// expects.
std::string sampleMessage(const std::string& subject, int bodyLines) {
    std::string message =
        "From: sender@example.org\r\nTo: alice@example.org\r\nSubject: " + subject + "\r\n\r\n";
    for (int i = 1; i <= bodyLines; ++i)
        message += "Body line " + std::to_string(i) + "\r\n";
    return message;
}
