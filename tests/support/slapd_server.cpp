/*
 * Brings up a private slapd for a test and takes it down again. Start makes the certificates,
 * writes a schema and a configuration that names them, starts the server on two loopback ports,
 * waits for both to take connections and then loads the entries with ldapadd. The generated files
 * lie in dir_, and pid_ is what Stop later works on. The openssl and ldapadd calls go through Run,
 * which turns a non-zero exit into a test failure but lets the following steps go on.
 */
#include "slapd_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include <gtest/gtest.h>

namespace dirtest {
namespace {

// Binding to port 0 lets the kernel pick an unused port, and getsockname reads back which one. The
// socket is closed before the return so that slapd can bind the port itself. The result is 0 when
// either call fails.
int FreePort() {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = 0;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
    port = ntohs(addr.sin_port);
  }
  close(fd);
  return port;
}

bool Accepts(int port) {
  const int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<uint16_t>(port));
  const bool ok = connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  close(fd);
  return ok;
}

void Run(const std::vector<std::string>& argv) {
  const vyrtest::ProcessResult r = vyrtest::RunProcess(argv);
  EXPECT_EQ(r.status, 0) << argv[0] << " " << (argv.size() > 1 ? argv[1] : "") << ": " << r.err;
}

// Only a 'group' class: enough for the group filters of the definitions.
constexpr const char* kSchema =
    "objectclass ( 1.3.6.1.4.1.55555.1.1 NAME 'group' SUP top STRUCTURAL\n"
    "  MUST cn MAY ( member $ description ) )\n";

}  // namespace

// n keeps the files of one user apart: joan with n = 1 gives joan1.key, joan1.pem and joan1.der.
// The certificate is self-signed, not issued by the test CA. certs_ and keys_ grow together, so
// the same index in both belongs to one pair. The DER path comes back for the LDIF to name.
std::string SlapdServer::MakeUserCertificate(const std::string& user, const std::string& cn, int n) {
  const std::string stem = dir_ / (user + std::to_string(n));
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", stem + ".key", "-out", stem + ".pem",
       "-days", "30", "-subj", "/CN=" + cn, "-addext", "basicConstraints=critical,CA:FALSE", "-addext",
       "keyUsage=critical,digitalSignature,keyEncipherment"});
  Run({"openssl", "x509", "-in", stem + ".pem", "-outform", "DER", "-out", stem + ".der"});
  certs_[user].push_back(vyrtest::ReadFile(stem + ".der"));
  keys_[user].push_back(stem + ".key");
  return stem + ".der";
}

void SlapdServer::MakeCertificates() {
  const std::string d = dir_.path();
  Run({"openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/ca.key", "-out", d + "/ca.pem",
       "-days", "30", "-subj", "/CN=Directory Test CA", "-addext", "basicConstraints=critical,CA:TRUE",
       "-addext", "keyUsage=critical,keyCertSign,cRLSign"});
  Run({"openssl", "req", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "/server.key", "-out", d + "/server.csr",
       "-subj", "/CN=Directory Test Server"});
  vyrtest::WriteFile(d + "/server.ext", "subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n");
  Run({"openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey", d + "/ca.key",
       "-CAcreateserial", "-days", "30", "-extfile", d + "/server.ext", "-out", d + "/server.pem"});
}

void SlapdServer::Start() {
  const std::string d = dir_.path();
  MakeCertificates();
  const std::string jo = MakeUserCertificate("jo", "Jo Smith", 0);
  const std::string joan0 = MakeUserCertificate("joan", "Joan Doe", 0);
  const std::string joan1 = MakeUserCertificate("joan", "Joan Doe", 1);
  const std::string ann = MakeUserCertificate("ann", "Ann (Sales)*", 0);

  port_ = FreePort();
  tlsPort_ = FreePort();
  // The mdb backend does not create its folder, so it has to be there before slapd starts.
  ASSERT_EQ(mkdir((d + "/db").c_str(), 0700), 0);
  vyrtest::WriteFile(d + "/test.schema", kSchema);
  // The order of lines matters to slapd. inetorgperson.schema builds on the two schemas before it,
  // and test.schema uses attributes of core.schema. Of the access rules the first that matches an
  // attribute decides, so the catch-all must stay last, or anonymous readers would get
  // certificates and passwords.
  vyrtest::WriteFile(d + "/slapd.conf",
                     "include /etc/ldap/schema/core.schema\n"
                     "include /etc/ldap/schema/cosine.schema\n"
                     "include /etc/ldap/schema/inetorgperson.schema\n"
                     "include " + d + "/test.schema\n"
                     "pidfile " + d + "/slapd.pid\n"
                     "modulepath /usr/lib/ldap\n"
                     "moduleload back_mdb\n"
                     "TLSCACertificateFile " + d + "/ca.pem\n"
                     "TLSCertificateFile " + d + "/server.pem\n"
                     "TLSCertificateKeyFile " + d + "/server.key\n"
                     "sizelimit " + std::to_string(kSizeLimit) + "\n"
                     "database mdb\n"
                     "maxsize 16777216\n"
                     "suffix \"" + kBase + "\"\n"
                     "rootdn \"cn=admin," + kBase + "\"\n"
                     "rootpw admin-secret\n"
                     "directory " + d + "/db\n"
                     "access to attrs=userPassword by anonymous auth by * none\n"
                     "access to attrs=userCertificate by users read by * none\n"
                     "access to * by * read\n");

  const std::string urls =
      "ldap://127.0.0.1:" + std::to_string(port_) + "/ ldaps://127.0.0.1:" + std::to_string(tlsPort_) + "/";
  pid_ = fork();
  if (pid_ == 0) {
    // Ends slapd when the test program dies without reaching Stop.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // Given -d, even with 0, slapd stays in the foreground, so pid_ is the server itself and not a
    // parent that has already exited.
    execl("/usr/sbin/slapd", "slapd", "-f", (d + "/slapd.conf").c_str(), "-h", urls.c_str(), "-d", "0",
          static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid_, 0);
  // Up to 200 pauses of 50 ms, so about 10 seconds, for both listeners to come up.
  for (int i = 0; i < 200 && !(Accepts(port_) && Accepts(tlsPort_)); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(Accepts(port_)) << "slapd did not start";

  const std::string people = std::string("ou=people,") + kBase;
  // A parent entry must come before its children, or the server refuses them, and a blank line
  // ends each entry. With ":<" ldapadd reads the value from the named file. Joan has two
  // certificates and Bob none.
  std::string ldif =
      std::string("dn: ") + kBase + "\nobjectClass: dcObject\nobjectClass: organization\no: Example\ndc: example\n\n" +
      "dn: " + people + "\nobjectClass: organizationalUnit\nou: people\n\n" +
      "dn: ou=groups," + kBase + "\nobjectClass: organizationalUnit\nou: groups\n\n" +
      "dn: cn=Jo Smith," + people + "\nobjectClass: inetOrgPerson\ncn: Jo Smith\nsn: Smith\n" +
      "mail: jo@example.test\nuserCertificate;binary:< file://" + jo + "\n\n" +
      "dn: cn=Joan Doe," + people + "\nobjectClass: inetOrgPerson\ncn: Joan Doe\nsn: Doe\n" +
      "mail: joan@example.test\nuserCertificate;binary:< file://" + joan0 + "\nuserCertificate;binary:< file://" +
      joan1 + "\n\n" +
      "dn: cn=Ann (Sales)*," + people + "\nobjectClass: inetOrgPerson\ncn: Ann (Sales)*\nsn: Ann\n" +
      "mail: ann@example.test\nuserCertificate;binary:< file://" + ann + "\n\n" +
      "dn: cn=Bob," + people + "\nobjectClass: inetOrgPerson\ncn: Bob\nsn: Bob\nmail: bob@example.test\n\n" +
      "dn: " + kBindDn + "\nobjectClass: inetOrgPerson\ncn: binder\nsn: binder\nuserPassword: " + kBindPassword +
      "\n\n" +
      "dn: cn=admins,ou=groups," + kBase + "\nobjectClass: group\ncn: admins\ndescription: administrators\n" +
      "member: cn=Jo Smith," + people + "\nmember: cn=Joan Doe," + people + "\n\n" +
      "dn: cn=sales,ou=groups," + kBase + "\nobjectClass: group\ncn: sales\nmember: cn=Ann (Sales)*," + people +
      "\n";
  vyrtest::WriteFile(d + "/data.ldif", ldif);
  // Binds as the rootdn, to which the access rules and the size limit do not apply.
  Run({"ldapadd", "-x", "-H", "ldap://127.0.0.1:" + std::to_string(port_), "-D", std::string("cn=admin,") + kBase,
       "-w", "admin-secret", "-f", d + "/data.ldif"});
}

// Waiting for the exit matters: the destructor calls this before dir_ is removed, so slapd no
// longer uses the database by then. Resetting pid_ makes a second call do nothing.
void SlapdServer::Stop() {
  if (pid_ > 0) {
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
  }
}

}  // namespace dirtest
