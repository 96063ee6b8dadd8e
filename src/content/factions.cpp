#include "content/factions.h"

#include <pugixml.hpp>


std::unordered_map<uint64_t, std::unique_ptr<Faction const>> Faction::IdMap;

bool Faction::Initialize()
{
    return Initialize("data/factions.xml");
}

bool Faction::Initialize(std::string const& path)
{
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
        return false;
    for (pugi::xml_node const child : document.child("factions").children())
    {
        if (child.type() != pugi::node_element)
            continue;
        auto faction = std::make_unique<Faction>();
        for (pugi::xml_attribute const attribute : child.attributes())
        {
            std::string const name = attribute.name();
            if (name == "ID")
                faction->m_ID = attribute.as_uint(0);
            else if (name == "Name")
                faction->m_Name = attribute.value();
        }
        if (faction->m_ID == 0)
            continue;
        uint64_t const id = faction->m_ID;
        IdMap.try_emplace(id, std::move(faction));
    }
    return true;
}

Faction const* Faction::Get(uint64_t id)
{
    auto const found = IdMap.find(id);
    return found == IdMap.end() ? nullptr : found->second.get();
}

uint32_t Faction::GetAttitude(Faction const& a, ReputationMap_t const*, Faction const& b, ReputationMap_t const*)
{
    return a.m_ID == b.m_ID ? 0 : 2;
}
