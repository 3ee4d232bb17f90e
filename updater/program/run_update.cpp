#include "program/run_update.h"

#include "program/entry.h"
#include "program/program_state.h"
#include "program/texts.h"

namespace renewix {

namespace {

// The log's level threshold and stamp formats from the configuration. They
// touch no file, so they may come before the log gets the configured
// destination; with "-l" the log has its destination already.
void applyLogSettings(QivLog& logger, const UpdaterConfig& config) {
    logger.set_level(static_cast<uint32_t>(config.ReportLevel));
    logger.set_formats(config.DateFormat, config.TimeFormat);
}

}  // namespace

int runUpdate(const std::string&, int) {
    ProgramState& state = programState();
    UpdaterConfig& config = updaterConfig();
    const std::string& path = state.currentApplication.DEFAULTCONFIG;
    const bool loaded = loadConfig(config, path);
    endIfTerminating();
    if (!loaded) {
        critical(text::kCannotLoadConfig, path.c_str(), config.errorText.c_str());
        return 75;
    }
    std::string why;
    if (!installTrustedKeys(config, why)) {
        critical(text::kCannotLoadConfig, path.c_str(), why.c_str());
        return 75;
    }
    applyLogSettings(state.logger, config);
    if (!config.readableSecretWarning.empty())
        state.logger.write_level(true, QivLog::W, "%s", config.readableSecretWarning.c_str());
    return 10;
}

}  // namespace renewix
