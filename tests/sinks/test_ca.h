// A certificate authority made for one test with the openssl program, and a
// server certificate it signed for 127.0.0.1 and localhost, all P-256 keys
// valid for two days, in the test's directory.
#pragma once

#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/temp_dir.h"

namespace test_ca {

inline void openssl(std::vector<std::string> args)
{
    args.insert(args.begin(), "openssl");
    ChildProcess p(args);
    if (p.finish() != 0) {
        throw std::runtime_error("openssl " + args[1] + " failed: " + p.err);
    }
}

struct TestCa {
    // Files named `name`-ca.pem, `name`-server.pem and `name`-server.key;
    // the server certificate is for the names of `altNames`.
    TestCa(const TempDir& dir, const std::string& name,
           const std::string& altNames = "IP:127.0.0.1,DNS:localhost")
        : caFile(dir.file(name + "-ca.pem")),
          certFile(dir.file(name + "-server.pem")),
          keyFile(dir.file(name + "-server.key"))
    {
        const std::string caKey = dir.file(name + "-ca.key");
        const std::string csr = dir.file(name + "-server.csr");
        const std::string ext = dir.write(name + "-ext.cnf",
                                          "subjectAltName=" + altNames + "\n"
                                          "basicConstraints=CA:FALSE\n");
        const std::vector<std::string> ec{"-newkey", "ec", "-pkeyopt",
                                          "ec_paramgen_curve:prime256v1", "-nodes"};
        std::vector<std::string> ca{"req", "-x509", "-days", "2", "-subj", "/CN=" + name + " test CA",
                                    "-keyout", caKey, "-out", caFile};
        ca.insert(ca.end(), ec.begin(), ec.end());
        openssl(ca);
        std::vector<std::string> req{"req", "-subj", "/CN=127.0.0.1", "-keyout", keyFile, "-out",
                                     csr};
        req.insert(req.end(), ec.begin(), ec.end());
        openssl(req);
        openssl({"x509", "-req", "-in", csr, "-CA", caFile, "-CAkey", caKey, "-CAcreateserial",
                 "-days", "2", "-extfile", ext, "-out", certFile});
    }

    std::string caFile;
    std::string certFile;
    std::string keyFile;
};

}  // namespace test_ca
