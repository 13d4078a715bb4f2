/*
 * Builds the process's configuration: it picks the INI file, parses it against the caller's
 * options description into the variables map, and re-targets logging when the INI asks for it. The
 * file is taken from the config option in the command words, else from the environment variable
 * the prefix maps to it, else defaultIni, else a fallback name, each choice used only when it
 * names an existing file. Any exception is logged at FATAL and rethrown unchanged.
 */
#include "config/Configurator.hpp"

#include <exception>
#include <fstream>

#include <log4cplus/logger.h>
#include <log4cplus/loglevel.h>
#include <boost/algorithm/string/case_conv.hpp>
#include <boost/filesystem/operations.hpp>
#include <boost/program_options/value_semantic.hpp>

#include "config/Forwarding.hpp"
#include "config/LogRecord.hpp"
#include "config/LoggerFactory.hpp"
#include "config/detail/Constants.hpp"

namespace po = boost::program_options;

namespace Tarv {
namespace Browser {

boost::shared_ptr<Configurator> Configurator::instance;

namespace {

// A description knowing only the option that names the INI file.
po::options_description ConfigFileOnly(const char* caption) {
    // The empty default makes the option always stored, so as<std::string>() yields an empty
    // string instead of throwing when the option is absent.
    po::options_description description(caption);
    description.add_options()(detail::kConfigOption, po::value<std::string>()->default_value(std::string()),
                              detail::kConfigOptionHelp);
    return description;
}

bool FileExists(const std::string& name) {
    return boost::filesystem::exists(name);
}

}  // namespace

std::string Configurator::MapEnvOptions(const po::options_description& description, const std::string& prefix,
                                        const std::string& variable) {
    // A variable maps to an option when it equals prefix, "_" and the upper-cased long name; with
    // prefix "P" and option "config", "P_CONFIG" maps to "config". The empty string returned for
    // any other variable makes parse_environment skip it.
    for (const auto& option : description.options()) {
        const std::string& longName = option->long_name();
        if (prefix + "_" + boost::algorithm::to_upper_copy(longName) == variable) return longName;
    }
    return std::string();
}

Configurator::Configurator(int processId, const std::vector<std::string>& words, const std::string& environmentPrefix,
                           const std::string& sectionName, const std::string& defaultIni,
                           po::options_description& description, FromWords)
    : pid(processId), configFile(), section(sectionName), variables() {
    log4cplus::Logger logger = log4cplus::Logger::getInstance(detail::kConfiguratorLoggerName);
    try {
        const po::options_description allowed = ConfigFileOnly(detail::kArgumentsCaption);

        // The level and file keys carry the section name, so each section's INI keys are its own.
        // They are added to the caller's description, which this constructor modifies.
        const std::string levelKey = section + detail::kLogLevelKey;
        const std::string fileKey = section + detail::kLogFileKey;
        description.add_options()(levelKey.c_str(), po::value<std::string>()->default_value(detail::kLogLevelDefault),
                                  detail::kLogLevelHelp)(
            fileKey.c_str(), po::value<std::string>()->default_value(std::string()), detail::kLogFileHelp);

        // allow_unregistered lets every word other than the config option pass without error; only
        // the config option is read from the words.
        po::store(po::command_line_parser(words).options(allowed).allow_unregistered().run(), variables);
        configFile = variables[detail::kConfigOptionLongName].as<std::string>();

        if (configFile.empty() || !FileExists(configFile)) {
            const po::options_description environment = ConfigFileOnly(detail::kEnvironmentCaption);
            po::variables_map fromEnvironment;
            const std::string prefix = environmentPrefix;
            po::store(po::parse_environment(environment,
                                            [environment, prefix](const std::string& variable) {
                                                return MapEnvOptions(environment, prefix, variable);
                                            }),
                      fromEnvironment);
            configFile = fromEnvironment[detail::kConfigOptionLongName].as<std::string>();

            if (configFile.empty() || !FileExists(configFile)) {
                configFile = defaultIni;
                // defaultIni is kept even when missing unless the fallback exists; a missing file
                // then yields defaults through the failed stream.
                if (!FileExists(configFile) && FileExists(detail::kFallbackIniName))
                    configFile = detail::kFallbackIniName;
            }
        }

        // A file that cannot be opened leaves the stream failed: no lines,
        // every option keeps its default.
        std::ifstream stream(configFile.c_str());
        // The true argument makes INI keys unknown to the description ignored instead of rejected.
        po::store(po::parse_config_file(stream, description, true), variables);
        po::notify(variables);

        const std::string level = variables[levelKey].as<std::string>();
        std::string file = variables[fileKey].as<std::string>();
        // With forwarding, only a log file re-targets: the level is the
        // host's (Python's logging) and nothing goes to the console.
        const bool forwarded = file.empty() && Tarv::Logging::ForwardingActive();
        // Logging is reconfigured only when the level differs from its default or a file is named,
        // and not while forwarding with no file; a default level and an empty file leave the
        // loggers untouched.
        if ((level != detail::kLogLevelDefault || !file.empty()) && !forwarded) {
            const std::string placeholder = detail::kPidPlaceholder;
            const std::string::size_type at = file.find(placeholder);
            // Only the first occurrence of the placeholder is replaced by the process id.
            if (at != std::string::npos) file.replace(at, placeholder.size(), std::to_string(pid));
            Tarv::Logging::LoggerFactory::ConfigLogger(std::string(), level, file);
        }
    } catch (const std::exception& error) {
        TARV_LOG(logger, log4cplus::FATAL_LOG_LEVEL, Tarv::Logging::kSourceConfig,
                 "Unable to configurate => " << error.what());
        throw;
    } catch (...) {
        TARV_LOG(logger, log4cplus::FATAL_LOG_LEVEL, Tarv::Logging::kSourceConfig, "Unable to configurate.");
        throw;
    }

    // After parsing, a file that does not exist is cleared, so the log shows an empty name when no
    // file was read.
    if (!FileExists(configFile)) configFile.clear();
    TARV_LOG(logger, log4cplus::INFO_LOG_LEVEL, Tarv::Logging::kSourceConfig, "Configuration file: " << configFile);
}

}  // namespace Browser
}  // namespace Tarv
