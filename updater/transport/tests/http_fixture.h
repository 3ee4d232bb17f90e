// A facility set over a transfer session of the engine's test doubles, and
// the files of one HTTP source, for the HTTP facility's tests.
#pragma once

#include <cstdlib>
#include <string>

#include "engine/updater_settings.h"
#include "qivtest/temp_dir.h"
#include "session_fixture.h"
#include "transport/net_facility.h"
#include "transport/transfer_session.h"

namespace transporttest {

// Test data of `size` bytes that differ with `seed`.
inline std::string pattern(size_t size, unsigned seed = 1) {
    std::string data(size, '\0');
    for (size_t i = 0; i < size; ++i) data[i] = char((i * 131 + seed * 7) ^ (i >> 9));
    return data;
}

struct HttpFixture : SessionFixture {
    HttpFixture() : dir("http"), facilities(session, &log) {
        // Proxies of the environment never take part.
        for (const char* name : {"http_proxy", "https_proxy", "ftp_proxy", "all_proxy", "no_proxy",
                                 "HTTP_PROXY", "HTTPS_PROXY", "FTP_PROXY", "ALL_PROXY", "NO_PROXY"})
            unsetenv(name);
        session.setTimeout(10);
        qivtest::write_text(dir / "keep", "");
    }

    std::string local() const { return dir.path() + "/"; }
    std::string onDisk(const std::string& name) const { return qivtest::read_text(dir / name); }

    // Fetches `folder` + `name` of the source `url` into the fixture's
    // folder, directly or through `proxy` ("127.0.0.1:<port>").
    int fetch(const std::string& url, const std::string& folder, const std::string& name,
              uint16_t proxyPort = 0, int downloadForm = 0) {
        return fetch(url, record(name, folder, downloadForm), proxyPort);
    }

    // The record of a base file `folder` + `name` kept in the fixture's
    // folder.
    VRUPD::FileRecord record(const std::string& name, const std::string& folder = "/",
                             int downloadForm = 0) const {
        VRUPD::FileRecord file(name, folder, VRUPD::kFileTypeBase, false, downloadForm);
        file.localPath = local();
        return file;
    }

    int fetch(const std::string& url, const VRUPD::FileRecord& file, uint16_t proxyPort = 0) {
        VRUPD::UpdateSource source(url, VRUPD::UserUrlSource, proxyPort != 0, "diffs/", 0);
        VRUPD::HostAddress proxy("127.0.0.1", proxyPort);
        return facilities.getRemoteFile(source, file, "qiv-test", methods, proxy, proxyCredentials,
                                        nullptr);
    }

    qivtest::TempDir dir;
    VRUPD::FacilitySet facilities;
    VRUPD::AuthorizationMethodList methods;
    VRUPD::Credentials proxyCredentials;
};

}  // namespace transporttest
