#include "server/settings.h"

#include <cstdlib>

#include <pugixml.hpp>

std::string Settings::WorldFolder;
std::string Settings::ServerName;
uint16_t Settings::Port = 0;
uint64_t Settings::MaxNumPlayers = 0;
bool Settings::ForceIPv4 = false;
bool Settings::AllowShuttleOnAllPlanets = false;
bool Settings::GenerateWorldAhead = false;
std::string Settings::SMTP_Server;
uint16_t Settings::SMTP_Port = 0;
std::string Settings::SMTP_User;
std::string Settings::SMTP_Password;
std::string Settings::SMTP_Mail;
bool Settings::SMTP_TLS = false;
std::set<std::string> Settings::UsersToSetToAdmin;
int32_t Settings::Difficulty = 0;
double Settings::RestedExperiencePerDay = 0.125;
double Settings::MaxRestedExperience = 0.75;
double Settings::ExperienceFactor = 1.0;
std::map<uint8_t, double> Settings::ExperienceFactors;
std::string Settings::Domain;
bool Settings::ServerHasStaticIP = false;
MUTEX Settings::Mutex;
std::string Settings::UpdateServerUrl;
std::string Settings::MirrorUrl;
std::string Settings::LoginServerHost;
std::string Settings::RelayListUrl;
std::string Settings::ForumAddress;

bool Settings::Initialize(std::string const& worldFolder, std::string const& serverName, uint16_t port,
                          uint64_t maxNumPlayers, std::string const& smtpServer, std::string const& smtpUser,
                          std::string const& smtpPassword, std::string const& smtpMail, bool smtpTLS,
                          uint16_t smtpPort, bool forceIPv4, std::set<std::string>&& usersToSetToAdmin,
                          bool allowShuttleOnAllPlanets, bool generateWorldAhead)
{
    WorldFolder = worldFolder;
    ServerName = serverName;
    Port = port;
    MaxNumPlayers = maxNumPlayers;
    SMTP_Server = smtpServer;
    SMTP_User = smtpUser;
    SMTP_Password = smtpPassword;
    SMTP_Mail = smtpMail;
    SMTP_TLS = smtpTLS;
    SMTP_Port = smtpPort;
    ForceIPv4 = forceIPv4;
    UsersToSetToAdmin.clear();
    UsersToSetToAdmin = std::move(usersToSetToAdmin);
    AllowShuttleOnAllPlanets = allowShuttleOnAllPlanets;
    GenerateWorldAhead = generateWorldAhead;
    Difficulty = 1;
    return true;
}

uint64_t ParseUnsigned(std::string const& text)
{
    return std::strtoull(text.c_str(), nullptr, 10);
}

namespace
{
enum class EPass { First, Second };

// Which pass owns each value option. Both passes know all of them, so that they agree on
// which arguments are values.
struct ValueOption
{
    char const* Name;
    EPass Pass;
};
constexpr ValueOption kValueOptions[] = {
    {"-s", EPass::First},           {"--seed", EPass::First},          {"--smtp_server", EPass::First},
    {"--smtp_port", EPass::First},  {"--smtp_user", EPass::First},     {"--smtp_password", EPass::First},
    {"--smtp_mail", EPass::First},  {"--test_smtp_mail", EPass::First}, {"--admin", EPass::First},
    {"--port", EPass::Second},      {"--gamemode", EPass::Second},     {"--onlinemode", EPass::Second},
    {"--maxplayers", EPass::Second}, {"--n", EPass::Second},
};

ValueOption const* FindValueOption(std::string const& arg)
{
    for (auto const& option : kValueOptions)
        if (arg == option.Name)
            return &option;
    return nullptr;
}

uint32_t ClampGameMode(uint64_t value) { return value >= 3 ? 0 : static_cast<uint32_t>(value); }
uint32_t ClampOnlineMode(uint64_t value) { return value >= 4 ? 0 : static_cast<uint32_t>(value); }

// Walks the arguments with one pending value option; calls `onValue` for the value
// options of `pass` and `onFlag` for every other argument that is not a value.
template <typename OnValue, typename OnFlag>
void ScanCommandLine(std::vector<std::string> const& args, EPass pass, OnValue onValue, OnFlag onFlag)
{
    ValueOption const* pending = nullptr;
    for (auto const& arg : args)
    {
        if (pending)
        {
            if (pending->Pass == pass)
                onValue(std::string(pending->Name), arg);
            pending = nullptr;
            continue;
        }
        if ((pending = FindValueOption(arg)))
            continue;
        onFlag(arg);
    }
}
} // namespace

void ParseCommandLineFirstPass(std::vector<std::string> const& args, StartupOptions& options)
{
    options.CommandLineArgs.clear();
    for (auto const& arg : args)
        if (arg != "--wait_for_port")
            options.CommandLineArgs.push_back(arg);

    ScanCommandLine(
        args, EPass::First,
        [&](std::string const& name, std::string const& value) {
            if (name == "-s")
            {
                options.WorldFolder = value;
                if (options.WorldFolder.empty() || options.WorldFolder.back() != '/')
                    options.WorldFolder += '/';
            }
            else if (name == "--seed")
            {
                options.HasSeed = true;
                options.Seed = ParseUnsigned(value);
            }
            else if (name == "--smtp_server")
                options.SMTP_Server = value;
            else if (name == "--smtp_port")
            {
                options.HasSMTPPort = true;
                options.SMTP_Port = static_cast<uint16_t>(ParseUnsigned(value));
            }
            else if (name == "--smtp_user")
                options.SMTP_User = value;
            else if (name == "--smtp_password")
                options.SMTP_Password = value;
            else if (name == "--smtp_mail")
                options.SMTP_Mail = value;
            else if (name == "--test_smtp_mail")
                options.TestSmtpMail = value;
            else if (name == "--admin")
                options.Admins.insert(value);
        },
        [&](std::string const& flag) {
            if (flag == "--smtp_use_tls")
                options.SMTP_TLS = true;
            else if (flag == "--smtp_use_ssl")
                options.SMTP_TLS = false;
            else if (flag == "--use_public_test_branch")
                options.UsePublicTestBranch = true;
            else if (flag == "--wait_for_port")
                options.WaitForPort = true;
            else if (flag == "--use_server_pool")
                options.UseServerPool = true;
            // "--perfreduced", "--no_notification", "--allow_shutdown_on_event" and
            // "--disable_signature_check" are accepted and have no effect.
        });

    if (!options.HasSMTPPort)
        options.SMTP_Port = options.SMTP_TLS ? 587 : 465;
}

void ParseCommandLineSecondPass(std::vector<std::string> const& args, StartupOptions& options)
{
    ScanCommandLine(
        args, EPass::Second,
        [&](std::string const& name, std::string const& value) {
            if (name == "--port")
                options.Port = static_cast<uint16_t>(ParseUnsigned(value));
            else if (name == "--gamemode")
                options.GameMode = ClampGameMode(ParseUnsigned(value));
            else if (name == "--onlinemode")
                options.OnlineMode = ClampOnlineMode(ParseUnsigned(value));
            else if (name == "--maxplayers")
                options.MaxPlayers = ParseUnsigned(value);
            else if (name == "--n")
                options.ServerName = value;
        },
        [&](std::string const& flag) {
            if (flag == "--force_ipv4")
                options.ForceIPv4 = true;
            else if (flag == "--port_forwarding")
                options.PortForwarding = true;
            else if (flag == "--disable_auto_update")
                options.AutoUpdate = false;
            else if (flag == "--enable_auto_update")
                options.AutoUpdate = true;
            else if (flag == "--allow_shuttle")
                options.AllowShuttleOnAllPlanets = true;
            else if (flag == "--generate_world_ahead")
                options.GenerateWorldAhead = true;
        });
}

void ReadConfigXml(std::string const& path, StartupOptions& options)
{
    pugi::xml_document doc;
    if (!doc.load_file(path.c_str()))
        return;
    pugi::xml_node root = doc.document_element();
    if (!root)
        return;

    for (pugi::xml_node child = root.first_child(); child; child = child.next_sibling())
    {
        if (child.type() != pugi::node_element)
            continue;
        std::string const key = child.name();
        pugi::xml_text text = child.text();
        if (key == "PortForwarding")
            options.PortForwarding = text.as_bool(false);
        else if (key == "ForceIPv4")
            options.ForceIPv4 = text.as_bool(false);
        else if (key == "OnlineMode")
            options.OnlineMode = ClampOnlineMode(text.as_uint(0));
        else if (key == "Gamemode")
            options.GameMode = ClampGameMode(text.as_uint(0));
        else if (key == "MaxPlayers")
            options.MaxPlayers = text.as_uint(0);
        else if (key == "Port")
            options.Port = static_cast<uint16_t>(text.as_uint(0));
        else if (key == "ServerName")
            options.ServerName = text.as_string("");
        else if (key == "AllowShuttleOnAllPlanets")
            options.AllowShuttleOnAllPlanets = text.as_bool(false);
        else if (key == "GenerateWorldAhead")
            options.GenerateWorldAhead = text.as_bool(false);
        else if (key == "AutoUpdate")
            options.AutoUpdate = text.as_bool(false);
        else if (key == "UpdateServerUrl")
            options.UpdateServerUrl = text.as_string("");
        else if (key == "MirrorUrl")
            options.MirrorUrl = text.as_string("");
        else if (key == "LoginServer")
            options.LoginServerHost = text.as_string("");
        else if (key == "RelayListUrl")
            options.RelayListUrl = text.as_string("");
        else if (key == "ForumAddress")
            options.ForumAddress = text.as_string("");
        else if (key == "WelcomeMessage")
        {
            if (!options.WelcomeReplaced)
            {
                options.WelcomeReplaced = true;
                options.WelcomeDefault.clear();
                options.WelcomeByLanguage.clear();
            }
            std::string language;
            for (pugi::xml_attribute attribute = child.first_attribute(); attribute;
                 attribute = attribute.next_attribute())
                if (std::string(attribute.name()) == "Language")
                    language = attribute.as_string("");
            std::string const message = text.as_string("");
            if (!language.empty())
            {
                // Duplicates are kept here; the table that `System` builds keeps the first
                // entry per language, compared without regard to case.
                options.WelcomeByLanguage.emplace_back(language, message);
                if (options.WelcomeDefault.empty())
                    options.WelcomeDefault = message;
            }
            else
                options.WelcomeDefault = message;
        }
    }
}
