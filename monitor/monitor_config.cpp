/*
 * Ties each setting of the monitor's configuration to a member, giving its section, key and
 * fallback text, and later fills those members from the file. Construction only declares the
 * bindings; read() does the loading, so members hold configured values only after read() has
 * returned. A new setting needs a binding in the constructor before read() runs.
 */
#include "monitor/monitor_config.h"

#include <vector>

#include "config/monitor_options.h"

// The bindings sit in the constructor's body because the members they refer to are constructed
// only after the Config base.
MonitorConfig::MonitorConfig(const std::string& file) : Config(0, file, true) {
    // The fallback is empty, and an empty address means that Monitor runs without a broker client.
    bind_string("network", "middlewareaddress", false, "", middlewareaddress);

    const char* actions = "monitor.actions";
    // An entry left empty counts as no action for that result: Monitor::action_configured() tests
    // for exactly this.
    bind_action(actions, "onsuspicion", false, "", onsuspicion);
    bind_action(actions, "onwarning", false, "", onwarning);
    bind_action(actions, "onprotected", false, "", onprotected);
    bind_action(actions, "oninfected", false, "", oninfected);
    bind_action(actions, "oncorrupted", false, "", oncorrupted);
    bind_action(actions, "onerror", false, "", onerror);
    bind_action(actions, "oncured", false, "", oncured);

    bind_string("locale", "passwordmessage", false, "", passwordmessage);
    bind_string("locale", "filteredbynamemessage", false, "", filteredbynamemessage);
    bind_string("locale", "filteredbymimemessage", false, "", filteredbymimemessage);
    bind_string("locale", "curedmessage", false, "", curedmessage);
    bind_string("locale", "errormessage", false, "", errormessage);
    bind_string("locale", "suspiciousmessage", false, "", suspiciousmessage);
    bind_string("locale", "dateformat", false, "%d-%m-%Y", dateformat);
    bind_string("locale", "infectedmessage", false, "", infectedmessage);
    bind_string("locale", "timeformat", false, "%H:%M:%S", timeformat);
    bind_string("locale", "corruptedmessage", false, "", corruptedmessage);

    // Fallbacks are written as the file would write them, so a flag takes "yes" or "no" and a
    // number takes digits in quotes.
    bind_bool("monitor.report", "append", false, "yes", append);
    bind_bool("monitor.report", "showok", false, "no", showok);
    bind_int("monitor.report", "reportlevel", false, "3", reportlevel);
    bind_string("monitor.report", "reportfilename", false, "", reportfilename);

    bind_string("monitor.path", "pidfile", false, "/var/run/qivmonitor.pid", pidfile);
    bind_directory("monitor.path", "backuppath", false, "", backuppath);

    bind_string("path", "userfile", false, "", userfile);
    bind_string("path", "avspidpath", false, "", avspidpath);
    // The key "backuppath" exists in two sections. The one in "monitor.path" goes to backuppath,
    // this one to path_backuppath, so neither overwrites the other.
    bind_string("path", "backuppath", false, "", path_backuppath);
    bind_string("path", "updateserversfile", false, "", updateserversfile);
    bind_string("path", "temppath", false, "", temppath);
    bind_string("path", "vcachedbfile", false, "", vcachedbfile);
    bind_string("path", "basespath", false, "/var/db/qiv/bases", basespath);
    bind_string("path", "localsocketpath", false, "", localsocketpath);

    // The keys of [monitor.options] come from the table the broker writes.
    using enum QivConfig::MonitorOption;
    const char* options = QivConfig::kMonitorOptionsSection;
    // Returns the key by value, so each c_str() pointer below is valid only until the end of its
    // own bind statement.
    const auto key = [](QivConfig::MonitorOption o) {
        return QivConfig::monitor_option_read_key(o);
    };
    bind_list(options, key(ExcludeDirs).c_str(), false, "", excludedirs);
    bind_list(options, key(IncludeDirs).c_str(), false, "", includedirs);
    bind_bool(options, key(SelfExtArchives).c_str(), false, "yes", selfextarchives);
    // The file holds the word and the member gets its number: "crc32" gives 1, and the fallback
    // "md5" gives 0.
    bind_enum(options, key(HashType).c_str(), false, {{"md5", 0}, {"crc32", 1}}, "md5", hashtype);
    bind_unsigned(options, key(FileCacheSize).c_str(), false, "2000", filecachesize);
    bind_list(options, key(ExcludeMask).c_str(), false, "", excludemask);
    bind_bool(options, key(Packed).c_str(), false, "yes", packed);
    bind_bool(options, key(Archives).c_str(), false, "yes", archives);
    bind_bool(options, key(MailBases).c_str(), false, "yes", mailbases);
    bind_enum(options, key(UseAVbasesSet).c_str(), false, {{"standard", 0}, {"extended", 1}},
              "standard", useavbasesset);
    bind_bool(options, key(MailPlain).c_str(), false, "yes", mailplain);
    bind_bool(options, key(Cure).c_str(), false, "no", cure);
    bind_bool(options, key(Heuristic).c_str(), false, "yes", heuristic);
    // No upper limit is passed here; the Monitor constructor rejects a value above
    // kMaxKernelCacheSize, so 1000000 is still accepted and 1000001 is not.
    bind_unsigned(options, key(KernelCacheSize).c_str(), false, "0", kernelcachesize);
    bind_unsigned(options, key(CheckFilesLimit).c_str(), false, "10", checkfileslimit);
    bind_bool(options, key(Vcache).c_str(), false, "no", vcache);
}

MonitorConfig::~MonitorConfig() = default;

void MonitorConfig::read() {
    // The shared section "path" also holds keys of the other programs: every
    // key the file has there is allowed.
    allow_present_keys("path");
    // Must come after the allowance above, or keys in "path" without a binding here would not yet
    // be permitted when the file is loaded.
    load();
}
