/*
 * Builds a throwaway certificate authority by running the openssl command. The constructor writes
 * ca.cnf and an empty index into a fresh /tmp folder, then makes a self-signed P-256 authority
 * certificate. issue makes a key and a request for each server and signs them with `openssl ca`,
 * using those settings and an extension file carrying the names. Each run of openssl() points
 * OPENSSL_CONF at ca.cnf and throws on a nonzero exit. The destructor removes the folder, so
 * issued files last as long as the TestCa.
 */
#include "test_ca.h"

#include "run_program.h"

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <vector>

namespace fs = std::filesystem;

namespace {

// An elliptic-curve key: made in milliseconds, unlike an RSA one.
const std::vector<std::string> kNewKey = {"-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256",
                                          "-nodes"};

// `args` is taken by value so the program path can be put in front; args[1] is then the subcommand
// named in the error.
void openssl(std::vector<std::string> args, const std::string& dir) {
    args.insert(args.begin(), "/usr/bin/openssl");
    RunOptions options;
    options.env["OPENSSL_CONF"] = dir + "/ca.cnf"; // none of the machine's settings
    const RunResult result = runProgram(args, options);
    if (result.exitStatus != 0)
        throw std::runtime_error("openssl " + args[1] + " failed: " + result.err);
}

void writeFile(const fs::path& path, const std::string& text) {
    std::ofstream file(path, std::ios::binary);
    file << text;
}

// The settings of `openssl ca`, which signs with chosen dates (an expired certificate too) where
// `openssl req -x509` only counts days from now. Every request's subject is accepted. The paths are
// absolute: `openssl ca` would take them from the working folder.
std::string caSettings(const std::string& dir) {
    // "policy = anything" only requires a commonName. rand_serial gives random serials, so no
    // serial file is needed. unique_subject = no lets one stem be issued more than once. The empty
    // [subject] section satisfies `req`, and -subj supplies the name.
    return "[ca]\n"
           "default_ca = throwaway\n"
           "[throwaway]\n"
           "database = " +
           dir +
           "/index.txt\n"
           "new_certs_dir = " +
           dir +
           "\n"
           "certificate = " +
           dir +
           "/ca.pem\n"
           "private_key = " +
           dir +
           "/ca.key\n"
           "default_md = sha256\n"
           "policy = anything\n"
           "rand_serial = yes\n"
           "unique_subject = no\n"
           "[anything]\n"
           "commonName = supplied\n"
           "[req]\n"
           "distinguished_name = subject\n"
           "[subject]\n";
}

} // namespace

TestCa::TestCa(const std::string& name) {
    char pattern[] = "/tmp/mailbroom-ca-XXXXXX";
    if (mkdtemp(pattern) == nullptr)
        throw std::runtime_error("no temporary folder for the test CA");
    dir_ = pattern;
    certFile_ = dir_ + "/ca.pem";
    keyFile_ = dir_ + "/ca.key";
    writeFile(dir_ + "/ca.cnf", caSettings(dir_));
    // `openssl ca` needs its database file to exist; an empty one holds no entries yet.
    writeFile(dir_ + "/index.txt", "");
    // Stays empty: trustOnlyThis points SSL_CERT_DIR at it, so no other certificate folder is
    // searched.
    fs::create_directory(dir_ + "/no-certs");

    std::vector<std::string> args = {"req", "-x509"};
    args.insert(args.end(), kNewKey.begin(), kNewKey.end());
    // A critical CA:TRUE and keyCertSign are what let verifiers accept this certificate as the
    // issuer of the server certificates.
    args.insert(args.end(), {"-keyout", keyFile_, "-out", certFile_, "-days", "30", "-subj",
                             "/CN=" + name, "-addext", "basicConstraints=critical,CA:TRUE",
                             "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
    openssl(args, dir_);
}

TestCa::~TestCa() {
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
}

std::map<std::string, std::string> TestCa::trustOnlyThis() const {
    return {{"SSL_CERT_FILE", certFile_}, {"SSL_CERT_DIR", dir_ + "/no-certs"}};
}

ServerIdentity TestCa::issue(const std::string& stem, const std::string& altNames,
                             Validity validity) const {
    const std::string base = dir_ + "/" + stem;
    ServerIdentity identity{base + ".pem", base + ".key"};
    // The extension file gives the names and marks the result as a server-only leaf (CA:FALSE,
    // serverAuth).
    writeFile(base + ".ext", "subjectAltName = " + altNames +
                                 "\nbasicConstraints = CA:FALSE\n"
                                 "extendedKeyUsage = serverAuth\n");

    std::vector<std::string> request = {"req"};
    request.insert(request.end(), kNewKey.begin(), kNewKey.end());
    request.insert(request.end(),
                   {"-keyout", identity.keyFile, "-out", base + ".csr", "-subj", "/CN=" + stem});
    openssl(request, dir_);

    // -batch answers every prompt with yes; -notext writes only the PEM, without a text dump in
    // front.
    std::vector<std::string> sign = {
        "ca",          "-batch", "-notext",     "-config", dir_ + "/ca.cnf", "-extfile",
        base + ".ext", "-in",    base + ".csr", "-out",    identity.certFile};
    if (validity == Validity::Expired)
        sign.insert(sign.end(), {"-startdate", "20200101000000Z", "-enddate", "20200201000000Z"});
    else
        sign.insert(sign.end(), {"-days", "30"});
    openssl(sign, dir_);
    return identity;
}

std::string opensslFingerprint(const std::string& certFile) {
    const std::string command = "openssl x509 -noout -fingerprint -sha256 -in " + certFile;
    // popen runs the command through the shell, which finds openssl on PATH, unlike openssl()
    // above with its fixed path.
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return "";
    char line[256] = {};
    const bool read = std::fgets(line, sizeof line, pipe) != nullptr;
    pclose(pipe);
    std::string text = read ? line : "";
    // Keeps what follows the first '='. With no '=', find gives npos, and npos + 1 wraps to 0, so
    // the whole text is kept; an empty read stays empty.
    text = text.substr(text.find('=') + 1);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}
