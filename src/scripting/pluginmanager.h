// Plug-in identifiers: every Lua plug-in is known by a 64-bit identifier registered under its
// name. Names compare without regard to case. Registration happens on the start-up thread before
// data files are read; lookups may come from any thread (a shared lock guards the table).
#pragma once

#include <string>

class PluginManager
{
public:
    // The identifier registered for the name, 0 when no plug-in has that name.
    static unsigned long GetPluginID(std::string const& name);
    // Registers (or replaces) the identifier of a plug-in name.
    static void RegisterPluginID(std::string const& name, unsigned long id);
    // Forgets every registration.
    static void ClearPluginIDs();
};
