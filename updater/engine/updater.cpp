/*
 * Drives a whole run: it prepares settings and folders, walks the update sources in order, and
 * folds the results of retranslation and update into one code. Both operations have a result and a
 * finished flag, and these members carry the state between the steps: an attempt on a source
 * writes them, and the walk reads them to repeat that source, take the next one or stop.
 * Preparation has to come first, since it resets them. A file transfer picks the proxy, asks for
 * credentials when the proxy refuses, and notes when a configured proxy cannot be reached.
 */
#include "engine/updater.h"

#include "support/local_file.h"
#include "support/url.h"
#include "transport/path_variables.h"
#include "transport/sites.h"

namespace VRUPD {

namespace {

constexpr const char* kUpdaterBuild = "1.3.100";
constexpr const char* kProjectVersion = "5.7.13/RELEASE";
constexpr int kComponentBuild = 58;
constexpr int kProjectBuild = 1;

}  // namespace

// On its own, such a failure sends updateFromSources straight to the next source. A code that is
// neither here nor in isDataFailure, such as 18, ends the walk.
bool isConnectionFailure(UpdateResult code) {
    switch (code) {
        case 28:
        case 29:
        case 30:
        case 32:
        case 33:
        case 34:
        case 38:
        case 41:
        case 42:
        case 43:
        case 44:
        case 45:
        case 46:
        case 47:
        case 48:
        case 49:
        case 50:
        case 51:
            return true;
        default:
            return false;
    }
}

// The source was reached, but a file was missing (2, 3, 6), badly signed (17) or an index damaged
// (22). Once a primary index has arrived, this is what earns the same source a second try.
bool isDataFailure(UpdateResult code) {
    return isMissingFile(code) || code == 17 || code == 22;
}

bool isMissingFile(UpdateResult code) {
    return code == UPD_NOT_ENOUGH_PERMISSIONS || code == UPD_NO_SUCH_FILE ||
           code == UPD_FILE_NOT_ON_SOURCE;
}

STRING normaliseProxyUserName(const STRING& userName) {
    const std::string& text = userName.str();
    size_t at = text.find('@');
    if (at == std::string::npos || at == 0) return userName;
    std::string name = text.substr(0, at);
    if (at + 1 == text.size()) return STRING(name);
    return STRING(text.substr(at + 1) + "\\" + name);
}

// session_ and proxyDetector_ get the addresses of callbacks and journal, so both objects have to
// outlive the Updater. The log may be null; each print in this file is guarded for that.
Updater::Updater(CallbackInterface& callbacks, JournalInterface& journal, Log* log)
    : journal_(journal),
      callbacks_(callbacks),
      log_(log),
      session_(&callbacks, &journal, log),
      facilities_(session_, log),
      sources_(log),
      retranslationPrimaryIndex_(STRING(), STRING("/"), kFileTypeBase, false, 0),
      updatePrimaryIndex_(STRING(), STRING("/"), kFileTypeBase, false, 0),
      proxyDetector_(&callbacks, &journal, log) {}

// Overwrites both flags from the requests, so what an attempt marked as finished lasts only until
// the next selectSource.
void Updater::computeFinished() {
    retranslationFinished_ = !settings().retranslationRequested();
    updateFinished_ = !settings().updateRequested();
    // A retranslation folder that could not be created keeps the
    // retranslation finished (with 1) for the whole run.
    if (retranslationFolderFailed_) retranslationFinished_ = true;
}

UpdateResult Updater::doUpdate() {
    UpdateResult prepared = prepare();
    if (prepared != 0) {
        retranslationFinished_ = true;
        updateFinished_ = true;
        return prepared;
    }
    updateFromSources();
    if (log_) log_->print("Total %d bytes downloaded", int(callbacks_.receivedBytes()));
    // A cancel of one operation cancels the other too, unless that one is already finished and so
    // keeps its own result.
    if (retranslationResult_ == UPD_CANCELED || updateResult_ == UPD_CANCELED) {
        if (!retranslationFinished_) retranslationResult_ = UPD_CANCELED;
        if (!updateFinished_) updateResult_ = UPD_CANCELED;
    }
    callbacks_.updateProgress(100);
    UpdateResult outcome = 0;
    bool retranslation = settings().retranslationRequested();
    bool update = settings().updateRequested();
    if (retranslation) {
        if (retranslationResult_ != 0) {
            outcome = retranslationResult_;
        } else {
            outcome = UPD_RETRANSLATION_ONLY_SUCCESS;
            message(UPD_RETRANSLATION_ONLY_SUCCESS);
        }
        message(UPD_EVENT_RETRANSLATION_FINISHED);
        journal_.publishRetranslationResult(retranslationResult_);
        if (log_)
            log_->print("******** Retranslation operation result %s ********",
                        updateResultText(retranslationResult_).c_str());
    }
    if (update) {
        // With both requested, the update decides the returned code: retranslation 28 and update 0
        // give 37, retranslation 0 and update 17 give 17.
        outcome = updateResult_;
        if (isSuccess(updateResult_) && retranslation && !isSuccess(retranslationResult_)) {
            outcome = UPD_UPDATE_OK_RETRANSLATION_FAILED;
            message(UPD_UPDATE_OK_RETRANSLATION_FAILED);
        }
        journal_.publishUpdateResult(updateResult_);
        message(UPD_EVENT_UPDATE_FINISHED);
        if (log_)
            log_->print("******** Update operation result %s ********",
                        updateResultText(updateResult_).c_str());
    }
    if (!retranslation && !update) outcome = UPD_NOTHING_REQUESTED;
    return outcome;
}

void Updater::logBuildInformation() {
    if (log_)
        log_->print("Updater build: %s, project version %s, component build %d, project build %d",
                    kUpdaterBuild, kProjectVersion, kComponentBuild, kProjectBuild);
}

// Changes the settings object itself. It runs before the settings are traced and before sites are
// chosen by region, so both see the normalised values.
void Updater::normaliseSettings() {
    UpdaterSettings& s = settings();
    s.proxyUserName = normaliseProxyUserName(s.proxyUserName);
    if (s.localRegion.empty()) {
        s.localRegion = "*";
        if (log_) log_->print("Empty self_region, set to '*'");
    }
    if (s.localRegion == "<default>") {
        if (log_)
            log_->print("Automatic region dectection is not implemented, region defaulted to '*'");
        s.localRegion = "*";
        if (log_) log_->print("Region got from OS settings: %s", s.localRegion.c_str());
    }
}

void Updater::setNetworkTimeout(int seconds) {
    session_.setTimeout(seconds);
    if (log_) log_->print("Network layer timeout is set to %d seconds", seconds);
}

void Updater::reportFolderCreationFailure(const STRING& path, const STRING& description) {
    if (log_) log_->print("Failed to create folder (%s) '%s'", description.c_str(), path.c_str());
    message(UPD_FOLDER_CREATION_FAILED, path, STRING());
}

UpdateResult Updater::prepare() {
    // Has to be cleared before computeFinished, which reads it; otherwise a folder failure of the
    // previous run would keep retranslation out of this one.
    retranslationFolderFailed_ = false;
    computeFinished();
    retranslationResult_ = 0;
    updateResult_ = 0;
    logBuildInformation();
    normaliseSettings();
    if (log_) log_->print("Updater settings:\n%s", settings().describe("\t").c_str());
    if (retranslationFinished_ && updateFinished_) {
        if (log_)
            log_->print("***** Update operation result: %s *****",
                        updateResultText(UPD_NOTHING_REQUESTED).c_str());
        retranslationResult_ = UPD_NOTHING_REQUESTED;
        updateResult_ = UPD_NOTHING_REQUESTED;
        return UPD_NOTHING_REQUESTED;
    }
    STRING temporary = callbacks_.temporaryFolder();
    if (!createFolderRecursively(temporary, log_)) {
        reportFolderCreationFailure(temporary, "temporary folder");
        retranslationResult_ = UPD_FOLDER_CREATION_FAILED;
        updateResult_ = UPD_FOLDER_CREATION_FAILED;
        return UPD_FOLDER_CREATION_FAILED;
    }
    if (!retranslationFinished_) {
        STRING folder = callbacks_.productFolder(true);
        if (!createFolderRecursively(folder, log_)) {
            reportFolderCreationFailure(folder, "retranslation product folder");
            // Only retranslation is given up here. The separate flag is needed because
            // selectSource calls computeFinished, which would otherwise open retranslation again.
            // Code 1 survives since later steps write the results of unfinished operations only.
            retranslationFinished_ = true;
            retranslationFolderFailed_ = true;
            retranslationResult_ = UPD_FOLDER_CREATION_FAILED;
        }
    }
    if (!updateFinished_) {
        STRING folder = callbacks_.productFolder(false);
        if (!createFolderRecursively(folder, log_)) {
            reportFolderCreationFailure(folder, "update product folder");
            updateResult_ = UPD_FOLDER_CREATION_FAILED;
            // Unlike the retranslation folder, a failed update folder ends the whole run, so a
            // retranslation that was still open fails with it.
            if (!retranslationFinished_) retranslationResult_ = UPD_FOLDER_CREATION_FAILED;
            return UPD_FOLDER_CREATION_FAILED;
        }
    }
    setNetworkTimeout(settings().networkTimeout);
    return 0;
}

void Updater::updateFromSources() {
    callbacks_.setProgressStage(0, journal_);
    if (!retranslationFinished_) {
        message(UPD_EVENT_RETRANSLATION_STARTED);
        retranslationLocalConsistent_ = enumerateLocalFiles(retranslationLocalFiles_, true);
    }
    if (!updateFinished_) {
        message(UPD_EVENT_UPDATE_STARTED);
        updateLocalConsistent_ = enumerateLocalFiles(updateLocalFiles_, false);
    }
    if (!buildSourceList(settings().sources, sources_) && log_)
        log_->print("Failed to construct source list");
    if (log_) log_->print("Source list:\n%s", sources_.describe("\t").c_str());
    if (sources_.empty()) {
        if (!retranslationFinished_) {
            retranslationResult_ = UPD_NO_VALID_SOURCE;
            retranslationFinished_ = true;
        }
        if (!updateFinished_) {
            updateResult_ = UPD_NO_VALID_SOURCE;
            updateFinished_ = true;
        }
        return;
    }
    // proxyUsable_ goes false when a configured proxy cannot be reached; the argument then tells
    // the list to pass over sources that use a proxy.
    sources_.first(!proxyUsable_);
    selectSource();
    UpdateSource source(STRING(), NoSource, false, "diffs/", 0);
    while (sources_.current(source)) {
        bool primaryIndexDownloaded = false;
        updateFromSource(primaryIndexDownloaded);
        if (retranslationFinished_ && updateFinished_) return;
        bool connection = (!retranslationFinished_ && isConnectionFailure(retranslationResult_)) ||
                          (!updateFinished_ && isConnectionFailure(updateResult_));
        bool data = (!retranslationFinished_ && isDataFailure(retranslationResult_)) ||
                    (!updateFinished_ && isDataFailure(updateResult_));
        // Stops on a cancel or a failure such as 18, where the result stands and no other source
        // is tried.
        if (!connection && !data) return;
        // The bases on the source may have changed during the download. Say version A fails: A is
        // stored and the source is tried again. If the index still gives A, the attempt ends
        // early, the versions are equal here and the next source is taken; if it gives B, a data
        // failure there earns one more try.
        if (data && primaryIndexDownloaded && retriedVersion_ != currentVersion_) {
            retriedVersion_ = currentVersion_;
            if (log_)
                log_->print(
                    "Try the same source second time to check if bases version changed, current "
                    "version %s",
                    currentVersion_.c_str());
            downloadAttempts_.clear();
            continue;
        }
        sources_.next(!proxyUsable_);
        // Leaves before the results are cleared, so the last source's failure, say 33, is what the
        // run reports.
        if (!sources_.current(source)) break;
        selectSource();
        // Gives the new source a second try of its own, even for the same version.
        retriedVersion_ = STRING();
        if (!retranslationFinished_) retranslationResult_ = 0;
        if (!updateFinished_) updateResult_ = 0;
    }
    // No source is left, and 0 would read as success. This happens when the list offered no usable
    // source, or when the other operation's failure ended the last attempt before this one was
    // done.
    if (!retranslationFinished_ && retranslationResult_ == 0)
        retranslationResult_ = UPD_NO_VALID_SOURCE;
    if (!updateFinished_ && updateResult_ == 0) updateResult_ = UPD_NO_VALID_SOURCE;
}

// ---- sources ----------------------------------------------------------------

bool Updater::collectSiteUrls(std::vector<STRING>& out) {
    // URLs are gathered from the product's sites file, then the updater configuration file, then
    // the built-in sources. A file that is not provided does not stop the others from being used.
    FileRecord sites = callbacks_.sitesFile();
    STRING folder = sites.localPath;
    expandAndNormalizePath(0, folder, callbacks_, EnvironmentUse::kConsult);
    if (!sites.fileName.empty()) {
        STRING path = folder + sites.fileName;
        if (log_)
            log_->print("Getting user defined sites information from file '%s' (using <site2> tag)",
                        path.c_str());
        SiteList list;
        if (getSiteList(list, path, false, log_, false)) {
            selectSitesByRegion(list, settings().localRegion.str(), out, log_);
            if (log_)
                log_->print("%d user defined sites list are read successfully from file '%s'",
                            int(list.size()), path.c_str());
        } else if (log_) {
            log_->print("Failed to get user defined sites information from file %s", path.c_str());
        }
    } else if (log_) {
        log_->print("Additional sources information file has not been provided by product");
    }

    FileRecord configuration = callbacks_.updaterConfigurationFile();
    folder = configuration.localPath;
    expandAndNormalizePath(0, folder, callbacks_, EnvironmentUse::kConsult);
    if (!configuration.fileName.empty()) {
        STRING path = folder + configuration.fileName;
        if (log_)
            log_->print("Getting user defined sites information from file '%s' (using <site2> tag)",
                        path.c_str());
        SiteList list;
        getSiteList(list, path, false, log_, true);
        // An empty list is the test here, not the answer of getSiteList: a file that gave no site2
        // entries is read once more for the older site tag.
        if (list.empty()) {
            if (log_)
                log_->print(
                    "Getting user defined sites information from file '%s' (using <site> tag)",
                    path.c_str());
            getSiteList(list, path, true, log_, true);
            if (log_)
                log_->print("Successfully got %d sites in old format (using tag <site>) from '%s'",
                            int(list.size()), path.c_str());
        }
        // Selected into a list of its own and then appended, so the URLs already in out keep their
        // place in front.
        UrlList selected;
        selectSitesByRegion(list, settings().localRegion.str(), selected, log_);
        out.insert(out.end(), selected.begin(), selected.end());
    } else if (log_) {
        log_->print("Warning: updater configuration file has not been provided by product");
    }
    addBuiltinSources(out);
    return true;
}

// Rebuilds the list from the configured entries, in their order. A vendor entry becomes one entry
// for each collected URL, with its proxy setting and diff folder: a user URL followed by a vendor
// entry with three URLs makes four add calls.
bool Updater::buildSourceList(UpdateSourceList& entries, UpdateSourceList& list) {
    list = UpdateSourceList(log_);
    UpdateSource entry(STRING(), NoSource, false, "diffs/", 0);
    for (entries.first(false); entries.current(entry); entries.next(false)) {
        switch (entry.type) {
            case ControlCenterSource:
            case ControlCenterMasterSource:
                list.add(entry.type, STRING(), false, entry.diffFolder);
                break;
            case VendorSource: {
                std::vector<STRING> urls;
                if (!collectSiteUrls(urls)) return false;
                for (const STRING& url : urls)
                    list.add(VendorSource, url, entry.useProxy, entry.diffFolder);
                break;
            }
            default: {
                // A type not named above is handled as a URL given by the user, with its path
                // variables expanded.
                STRING url = entry.url;
                expandAndNormalizePath(0, url, callbacks_, EnvironmentUse::kConsult);
                list.add(UserUrlSource, url, entry.useProxy, entry.diffFolder);
                break;
            }
        }
    }
    list.first(false);
    return true;
}

// Has to run each time the list moves to a source, before the attempt, because it drops what
// belonged to the one before: download attempts, finished flags and the announced proxy.
void Updater::selectSource() {
    downloadAttempts_.clear();
    computeFinished();
    UpdateSource source(STRING(), NoSource, false, "diffs/", 0);
    if (!sources_.current(source)) return;
    UpdaterSettings& s = settings();
    // An answer of 1 means a direct connection. The proxy is then switched off in the list entry
    // and in the local copy, which is traced below. A detected address is dropped, because
    // transferThroughFacility detects it again for each file.
    if (source.useProxy && s.detectProxyAutomatically) {
        Url url(source.url.str());
        uint32_t address = 0;
        HostNameCache::resolve(url.host, session_.hostNames(), address, journal_, log_);
        HostAddress ignored;
        if (proxyDetector_.detect(ignored, source.url, address, s.bypassProxyForLocalAddresses) ==
            1) {
            if (log_)
                log_->print(
                    "Automatic proxy server address detection result: direct connection "
                    "for '%s'",
                    shownUrl(source.url).c_str());
            sources_.disableProxyForCurrent();
            source.useProxy = false;
        }
    }
    if (log_) log_->print("Source selected %s", source.describe().c_str());
    // The URL is shown without its password.
    if (source.type == ControlCenterSource || source.type == ControlCenterMasterSource)
        message(UPD_EVENT_ADMIN_SOURCE_SELECTED);
    else
        message(UPD_EVENT_SOURCE_SELECTED, shownUrl(source.url), STRING());
    // Emptied so that the first transfer through a proxy from this source announces the proxy
    // again.
    proxyAddress_.clear();
}

// Codes 41 and 42 concern the proxy rather than the file, so the event names the proxy and the
// text is dropped.
void Updater::publishDownloadResult(UpdateResult code, const STRING& text) {
    if (code == UPD_PROXY_CONNECT_FAILED || code == UPD_PROXY_DNS_FAILED)
        message(code, proxyAddress_.toString(), STRING());
    else
        message(code, text, STRING());
}

// Fetches one file. The loop comes round again only after the proxy refused with 32 and the
// product supplied a user name. Proxy decisions change a copy of the source, while credentials and
// authorization methods change in the shared settings and so carry over to later files.
UpdateResult Updater::transferThroughFacility(const FileRecord& record, const STRING& path,
                                              const STRING& target, const UpdateSource& source,
                                              Signature6Checker* checker) {
    UpdateSource copy = source;
    FileRecord file = record;
    file.relativeUrl = path;
    file.localPath = target;
    bool retried = false;
    Url url(copy.url.str());
    UpdaterSettings& s = settings();
    UpdateResult result = 0;
    for (;;) {
        HostAddress proxy;
        if (copy.useProxy) {
            if (s.detectProxyAutomatically) {
                uint32_t address = 0;
                HostNameCache::resolve(url.host, session_.hostNames(), address, journal_, log_);
                // Only 0 yields a proxy address. Anything else means a direct connection, and
                // since copy.useProxy is cleared, later rounds go direct too.
                if (proxyDetector_.detect(proxy, copy.url, address,
                                          s.bypassProxyForLocalAddresses) == 0) {
                    if (log_)
                        log_->print("Proxy server address '%s' detected automatically for '%s'",
                                    proxy.toString().c_str(), shownUrl(copy.url).c_str());
                } else {
                    if (log_)
                        log_->print("Direct connection without proxy for '%s'",
                                    shownUrl(copy.url).c_str());
                    copy.useProxy = false;
                    proxy = HostAddress();
                }
            } else {
                proxy = HostAddress(s.proxyAddress.str(), s.proxyPort);
            }
        }
        // The detection above may have cleared useProxy, hence the second test. proxyAddress_
        // outlasts the call, so the event is sent when the proxy changes, not for each file.
        if (copy.useProxy && proxy.differs(proxyAddress_)) {
            message(UPD_EVENT_PROXY_SELECTED, proxy.toString(), STRING());
            proxyAddress_ = proxy;
        }
        Credentials credentials(s.proxyUserName.str(), s.proxyPassword.str());
        result = facilities_.getRemoteFile(copy, file, s.identityString(), s.authorizationMethods,
                                           proxy, credentials, checker);
        if (result != UPD_PROXY_AUTHORIZATION_FAILED) break;
        s.authorizationMethods.keepNeedingCredentials();
        s.authorizationMethods.reset(!s.proxyUserName.empty());
        if (s.authorizationMethods.empty()) break;
        STRING who = s.proxyUserName.empty() ? proxyAddress_.toString()
                                             : s.proxyUserName + "@" + proxyAddress_.toString();
        message(UPD_PROXY_AUTHORIZATION_FAILED, path + file.fileName, who);
        // Copied before the callback, which may overwrite the settings. The comparison below needs
        // retried, so the product may give the same pair once, for one more round with the reset
        // methods; after that, the same pair ends the loop with 32.
        const STRING refusedUser = s.proxyUserName;
        const STRING refusedPassword = s.proxyPassword;
        if (!callbacks_.requestProxyCredentials(s.proxyUserName, s.proxyPassword)) break;
        // The very credentials the proxy just refused would be refused
        // again for ever.
        if (retried && s.proxyUserName == refusedUser && s.proxyPassword == refusedPassword) break;
        if (s.proxyUserName.empty()) {
            if (log_)
                log_->print(
                    "Credentials to authenticate on proxy were asked, but not obtained "
                    "from Product: user name is empty");
            break;
        }
        if (log_)
            log_->print(
                "Credentials to authenticate on proxy were asked, user name provided is "
                "'%s'",
                s.proxyUserName.c_str());
        s.authorizationMethods.keepNeedingCredentials();
        s.authorizationMethods.reset(true);
        retried = true;
    }
    // Told only when new credentials were tried in this call and the outcome is neither a refusal
    // nor a cancel. A file that then fails with 6 does not prevent it.
    if (retried && result != UPD_PROXY_AUTHORIZATION_FAILED && result != UPD_CANCELED)
        callbacks_.proxyCredentialsAccepted(s.proxyUserName, s.proxyPassword);
    // An abort replaces any result, even 0, and is checked first so that an aborted transfer does
    // not mark the proxy as unreachable.
    if (callbacks_.updateAborted()) return UPD_CANCELED;
    // Applies to a configured proxy only: that one serves all sources, whereas automatic detection
    // may find another for the next URL.
    if ((result == UPD_PROXY_CONNECT_FAILED || result == UPD_PROXY_DNS_FAILED) &&
        !s.detectProxyAutomatically) {
        if (log_)
            log_->print(
                "Proxy server '%s:%d' is not reachable, all sources with proxy server will "
                "be skipped",
                s.proxyAddress.c_str(), int(s.proxyPort));
        proxyUsable_ = false;
    }
    return result;
}

}  // namespace VRUPD
