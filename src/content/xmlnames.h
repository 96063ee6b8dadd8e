// Name tests of the content readers: whether an element or an attribute has exactly a name.
#pragma once

#include <cstring>

#include <pugixml.hpp>

namespace XmlNames
{
inline bool Is(char const* name, char const* expected)
{
    return std::strcmp(name, expected) == 0;
}

inline bool Is(pugi::xml_node const& node, char const* name)
{
    return std::strcmp(node.name(), name) == 0;
}

inline bool Is(pugi::xml_attribute const& attribute, char const* name)
{
    return std::strcmp(attribute.name(), name) == 0;
}
} // namespace XmlNames
