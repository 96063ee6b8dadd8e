#include "server/settings.h"
#include "server/system.h"

// The self-update reaches the operator's download server; without a configured address
// ("UpdateServerUrl" in "config.xml") it is off and never touches the network.
bool System::UpdateToNewVersion(bool, bool, bool, std::vector<std::string> const&)
{
    if (Settings::UpdateServerUrl.empty())
        return false;
    // The download and hand-over to the updater are not part of this build yet.
    return false;
}
