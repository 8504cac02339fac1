/* The floor: the least a POP3 client can do for each benchmark workload, as a yardstick for
 * mailbroom. It assumes the server pipelines and sends each phase in one write: USER, PASS and
 * STAT; then every DELE, or every "TOP n 0"; then the chosen DELEs and QUIT. Filters start with
 * posix_spawn, without a shell; "match" judges the raw head lines in-process with POSIX regexec.
 * It checks nothing a real client must check (no CAPA, no refusals, no limits on replies): it is
 * a measure, not a client. Not part of the program or its tests.
 *
 * With --exact it waits where a client that keeps every deletion exact must wait, and no more: it
 * asks CAPA first (whether the server pipelines is not known before), sends USER and PASS in one
 * write and STAT only after PASS's reply (a server may change process there and lose what came
 * with it), and QUIT only after every DELE's reply (QUIT commits, and a refused DELE must be able
 * to stop the walk before it). It still checks no reply.
 *
 * usage: floor [--exact] count|delete HOST PORT USER PASS
 *        floor [--exact] filter|filter-dry JOBS HOST PORT USER PASS PROGRAM [ARG...]
 *        floor [--exact] match|match-dry HOST PORT USER PASS REGEX
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <fcntl.h>
#include <signal.h>
#include <netinet/in.h>
#include <pthread.h>
#include <regex.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

static int sock;
static int exact; /* --exact: the waits of a client that keeps deletions exact (above) */
static char in[1 << 16];
static size_t inAt, inEnd;

static void die(const char* what) {
    fprintf(stderr, "floor: %s\n", what);
    exit(2);
}

/* One line of the server's stream, with its line end; buffered reads. */
static size_t readLine(char* line, size_t max) {
    size_t n = 0;
    for (;;) {
        if (inAt == inEnd) {
            const ssize_t got = read(sock, in, sizeof in);
            if (got <= 0)
                die("connection lost");
            inAt = 0;
            inEnd = (size_t)got;
        }
        const char c = in[inAt++];
        if (n < max - 1)
            line[n++] = c;
        if (c == '\n')
            break;
    }
    line[n] = '\0';
    return n;
}

struct Outgoing {
    char* data;
    size_t size;
};

/* Sends a whole batch from a thread of its own, so that the replies are read while it goes out. */
static void* sendAll(void* arg) {
    struct Outgoing* out = arg;
    size_t sent = 0;
    while (sent < out->size) {
        const ssize_t n = write(sock, out->data + sent, out->size - sent);
        if (n <= 0)
            die("send failed");
        sent += (size_t)n;
    }
    return NULL;
}

static pthread_t sendInBackground(struct Outgoing* out) {
    pthread_t thread;
    pthread_create(&thread, NULL, sendAll, out);
    return thread;
}

static void sendLine(const char* text) {
    const size_t len = strlen(text);
    if (write(sock, text, len) != (ssize_t)len)
        die("send failed");
}

/* "DELE n" for every chosen message (all when `chosen` is null), then QUIT, in one write; reads
 * every reply. With --exact QUIT goes out only once every DELE's reply has come. */
static void deleteAndQuit(long count, const char* chosen) {
    struct Outgoing out = {malloc((size_t)count * 24 + 8), 0};
    long replies = 0;
    for (long n = 1; n <= count; ++n)
        if (chosen == NULL || chosen[n]) {
            out.size += (size_t)sprintf(out.data + out.size, "DELE %ld\r\n", n);
            ++replies;
        }
    if (!exact)
        out.size += (size_t)sprintf(out.data + out.size, "QUIT\r\n");
    pthread_t thread = sendInBackground(&out);
    char line[1024];
    for (long i = 0; i < replies; ++i)
        readLine(line, sizeof line);
    pthread_join(thread, NULL);
    if (exact)
        sendLine("QUIT\r\n");
    readLine(line, sizeof line);
    free(out.data);
}

/* The program's path, as execvp would find it: looked up once. */
static const char* findProgram(const char* name) {
    if (strchr(name, '/'))
        return name;
    static char path[4096];
    const char* dirs = getenv("PATH");
    for (const char* d = dirs ? dirs : "/bin:/usr/bin"; *d;) {
        const size_t len = strcspn(d, ":");
        snprintf(path, sizeof path, "%.*s/%s", (int)len, d, name);
        if (access(path, X_OK) == 0)
            return path;
        d += len + (d[len] == ':');
    }
    return name;
}

/* A filter that is running: its process and the message it judges. */
struct Job {
    pid_t pid;
    long msg;
};

static void finishJob(struct Job* job, char* chosen) {
    int status = 0;
    waitpid(job->pid, &status, 0);
    chosen[job->msg] = WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

int main(int argc, char** argv) {
    if (argc > 1 && strcmp(argv[1], "--exact") == 0) {
        exact = 1;
        ++argv;
        --argc;
    }
    if (argc < 6)
        die("usage: see the comment at the top of floor.c");
    signal(SIGPIPE, SIG_IGN); /* a filter may exit before it read its head */
    const char* mode = argv[1];
    const int filter = strncmp(mode, "filter", 6) == 0, match = strncmp(mode, "match", 5) == 0;
    const int dry = strstr(mode, "-dry") != NULL;
    int jobs = 1, a = 2;
    if (filter)
        jobs = atoi(argv[a++]);
    const char *host = argv[a], *port = argv[a + 1], *user = argv[a + 2], *pass = argv[a + 3];
    char** rest = argv + a + 4;

    struct sockaddr_in addr = {.sin_family = AF_INET, .sin_port = htons((uint16_t)atoi(port))};
    inet_pton(AF_INET, host, &addr.sin_addr);
    sock = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connect(sock, (struct sockaddr*)&addr, sizeof addr) != 0)
        die("cannot connect");
    char line[70000];
    readLine(line, sizeof line); /* greeting */
    if (exact) {
        sendLine("CAPA\r\n");
        do
            readLine(line, sizeof line);
        while (strcmp(line, ".\r\n") != 0);
    }
    char login[1024];
    snprintf(login, sizeof login, "USER %s\r\nPASS %s\r\n%s", user, pass, exact ? "" : "STAT\r\n");
    sendLine(login);
    readLine(line, sizeof line);
    readLine(line, sizeof line);
    if (exact)
        sendLine("STAT\r\n");
    readLine(line, sizeof line);
    long count = 0;
    if (sscanf(line, "+OK %ld", &count) != 1)
        die("STAT failed");

    if (strcmp(mode, "count") == 0 || count == 0) {
        printf("%ld messages\n", count);
        deleteAndQuit(0, "");
        return 0;
    }
    if (strcmp(mode, "delete") == 0) {
        deleteAndQuit(count, NULL);
        return 0;
    }

    regex_t regex;
    if (match && regcomp(&regex, rest[0], REG_EXTENDED | REG_NOSUB) != 0)
        die("bad regex");
    const char* program = filter ? findProgram(rest[0]) : NULL;
    char* chosen = calloc((size_t)count + 1, 1);
    struct Job* running = calloc((size_t)jobs, sizeof *running);
    int started = 0;

    struct Outgoing tops = {malloc((size_t)count * 24), 0};
    for (long n = 1; n <= count; ++n)
        tops.size += (size_t)sprintf(tops.data + tops.size, "TOP %ld 0\r\n", n);
    pthread_t thread = sendInBackground(&tops);
    static char head[1 << 20];
    for (long n = 1; n <= count; ++n) {
        size_t headSize = 0;
        readLine(line, sizeof line); /* the status line */
        for (;;) {
            const size_t l = readLine(line, sizeof line);
            if (strcmp(line, ".\r\n") == 0)
                break;
            if (match && !chosen[n]) {
                if (l >= 2 && line[l - 2] == '\r')
                    line[l - 2] = '\0';
                chosen[n] = regexec(&regex, line, 0, NULL, 0) == 0;
            }
            if (filter && headSize + l < sizeof head) {
                memcpy(head + headSize, line, l);
                headSize += l;
            }
        }
        if (!filter)
            continue;
        struct Job* job = &running[started % jobs];
        if (started >= jobs)
            finishJob(job, chosen);
        int fds[2];
        pipe2(fds, O_CLOEXEC);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_adddup2(&actions, fds[0], 0);
        if (posix_spawn(&job->pid, program, &actions, NULL, rest, environ) != 0)
            die("cannot start the filter");
        posix_spawn_file_actions_destroy(&actions);
        close(fds[0]);
        if (write(fds[1], head, headSize) < 0) { /* a filter that stopped reading decided */
        }
        close(fds[1]);
        job->msg = n;
        ++started;
    }
    for (int i = 0; i < jobs && i < started; ++i)
        finishJob(&running[(started + i) % jobs], chosen);
    pthread_join(thread, NULL);
    deleteAndQuit(dry ? 0 : count, dry ? "" : chosen);
    return 0;
}
