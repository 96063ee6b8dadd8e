#include "content/species.h"

#include "characters/character.h"
#include "content/inventory.h"
#include "content/items.h"
#include "characters/player.h"
#include "common/logger.h"
#include "content/abilityloader.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"
#include "content/xmlnames.h"
#include "terrain/biome.h"
#include "terrain/terrainobject_registry.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <set>
#include <string_view>

std::unordered_map<unsigned long, SharedPointer<Species const>> Species::IdMap;
std::unordered_map<uint64_t, std::vector<SharedPointer<Species const>>> Species::PlayableSpeciesByFaction;

Species::~Species() = default;

namespace
{
// The planet-type set that start planet types are checked against.
Planet::TypeKey_t const StartPlanetTypeSet{0, 6};

using XmlNames::Is;

void LogInitialization(ELogLevel level, std::string const& text)
{
    Logger::Write(Logger::INITIALIZATION_LOG, level, text);
}

std::string Trim(std::string_view text)
{
    std::size_t const first = text.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos)
        return {};
    std::size_t const last = text.find_last_not_of(" \t\r\n");
    return std::string(text.substr(first, last - first + 1));
}

// The bits of the "|"-separated words of `value` that `words` lists; unlisted words add nothing.
uint8_t ParseWordBits(char const* value, std::initializer_list<std::pair<char const*, uint8_t>> words)
{
    std::string const text = Trim(value);
    uint8_t bits = 0;
    std::size_t start = 0;
    while (start <= text.size())
    {
        std::size_t end = text.find('|', start);
        if (end == std::string::npos)
            end = text.size();
        std::string const word = Trim(std::string_view(text).substr(start, end - start));
        for (auto const& [name, bit] : words)
            if (word == name)
                bits |= bit;
        start = end + 1;
    }
    return bits;
}

// One "biome" child of an NPC species' habitat, kept until the biome exists.
struct HabitatEntry_t
{
    std::string Name;
    bool Underground = false;
    bool Herd = false;
    double Probability = 1.0;
    BiomeBase_t::PossibleSpecies_t Record;
};

BiomeBase_t::SpeciesList_t& HabitatList(Biome_t& biome, bool underground, bool herd)
{
    if (underground)
        return herd ? biome.m_UndergroundHerds : biome.m_UndergroundSingleNPCs;
    return herd ? biome.m_Herds : biome.m_SingleNPCs;
}

double NotNegative(double value)
{
    return value < 0.0 ? 0.0 : value;
}

// Reads the "biome" children of an NPC habitat: entries whose biome the catalogue has go to every
// version of it at once, the others are returned for the deferred step.
std::vector<HabitatEntry_t> LoadHabitat(pugi::xml_node const& habitat, uint64_t speciesId,
                                        std::set<std::pair<std::string, bool>>& seen)
{
    std::vector<HabitatEntry_t> deferred;
    for (pugi::xml_node biome = habitat.child("biome"); biome; biome = biome.next_sibling("biome"))
    {
        HabitatEntry_t entry;
        entry.Name = biome.attribute("Name").value();
        entry.Underground = biome.attribute("Underground").as_bool(false);
        entry.Herd = biome.attribute("Herd").as_bool(false);
        entry.Probability = NotNegative(biome.attribute("Probability").as_double(1.0));
        entry.Record.SpeciesID = speciesId;
        entry.Record.Density = NotNegative(biome.attribute("Density").as_double(1.0));
        entry.Record.Health = NotNegative(biome.attribute("Health").as_double(1.0));
        std::string const strength = biome.attribute("Strength").value();
        if (strength == "Elite")
            entry.Record.Flags = 1u << 2;
        else if (strength == "Boss")
            entry.Record.Flags = 2u << 2;
        else if (strength == "Weak")
            entry.Record.Flags = 3u << 2;
        entry.Record.AreaRestriction.Load(biome);
        if (!seen.emplace(entry.Name, entry.Underground).second)
            continue;
        auto const known = Planet::Biomes.find(entry.Name);
        if (known == Planet::Biomes.end())
        {
            deferred.push_back(std::move(entry));
            continue;
        }
        for (auto& [version, versioned] : known->second.m_Versions)
            HabitatList(versioned, entry.Underground, entry.Herd).emplace_back(entry.Record, entry.Probability);
    }
    return deferred;
}

// Start planet types of a playable species; the sum of their probabilities in the newest sector
// version.
double LoadStartPlanetTypes(pugi::xml_node const& habitat, PlayableSpecies& species)
{
    double sum = 0.0;
    uint64_t const newest = Universe::SectorVersions.empty() ? ~0ull : Universe::SectorVersions.size() - 1;
    auto const weights = Planet::PossiblePlanetTypes.find({newest, StartPlanetTypeSet});
    for (pugi::xml_node type = habitat.child("planetType"); type; type = type.next_sibling("planetType"))
    {
        uint64_t const id = type.attribute("ID").as_ullong();
        if (species.StartPlanetTypes.count(id) != 0)
            continue;
        if (Planet::GetTypeInfo(StartPlanetTypeSet, id) == nullptr)
        {
            LogInitialization(LOGLEVEL_WARNING, "Species ID=" + std::to_string(species.m_ID) +
                                                    ": Cannot find planet type \"" + std::to_string(id) + "\".");
            continue;
        }
        species.StartPlanetTypes.insert(id);
        if (weights != Planet::PossiblePlanetTypes.end())
            if (auto const weight = weights->second.find(id); weight != weights->second.end())
                sum += weight->second;
    }
    return sum;
}

// The children that both kinds read.
void LoadCommonChild(pugi::xml_node const& child, Species& species)
{
    if (Is(child, "buff"))
        species.m_Buffs.insert(child.attribute("ID").as_ullong());
    else if (Is(child, "npcAbilities"))
    {
        if (pugi::xml_attribute const phase = child.attribute("GetPhase"))
            species.m_PhaseFunction = phase.value();
        std::string const context = "Species ID=" + std::to_string(species.m_ID);
        for (pugi::xml_node rule = child.first_child(); rule; rule = rule.next_sibling())
        {
            if (Is(rule, "ability"))
            {
                NPCAbilityInfo info = NPCAbilityInfo::Load(rule, context);
                if (info.m_Ability)
                    species.m_NPCAbilities.push_back(std::move(info));
            }
            else if (Is(rule, "sequence"))
                species.m_NPCAbilities += NPCAbilityInfo::LoadSequence(rule, context);
        }
    }
    else if (Is(child, "luaAttributes"))
        LoadLuaAttributes(child, species.m_LuaAttributes);
    LoadFollowerLimits(child, species.m_FollowerLimits);
    LoadImmunity(child, species.m_Immunity);
}

void ReadCommonAttributes(pugi::xml_node const& element, Species& species)
{
    species.m_ID = element.attribute("ID").as_ullong();
    species.m_Name = element.attribute("Name").value();
    species.m_FileName = element.attribute("FileName").value();
    species.m_Scale = element.attribute("Scale").as_float(1.0f);
    species.m_AI = element.attribute("AI").as_ullong();
    species.m_VariationSlots = ModelVariationSlot::Load(element, {});
}

// The step that adds the deferred habitat entries once the terrain-object generator has
// registered its biomes. A name the generator does not know ends the species' entries.
std::function<void()> DeferredHabitatStep(SharedPointer<Species const> species, std::vector<HabitatEntry_t> entries)
{
    return [species, entries = std::move(entries)]() {
        std::string const context = "Species ID=" + std::to_string(species->m_ID);
        for (HabitatEntry_t const& entry : entries)
        {
            auto const found = TerrainObject::Biomes.find(entry.Name);
            BiomeBase_t const* biome =
                found == TerrainObject::Biomes.end() || !found->second ? nullptr : found->second->GetSingleBiome();
            if (biome == nullptr)
            {
                LogInitialization(LOGLEVEL_WARNING, context + ": Cannot find biome \"" + entry.Name + "\".");
                return;
            }
            // The species lists are filled on the start-up thread, before any reader exists.
            auto& target = const_cast<BiomeBase_t&>(*biome);
            if (!entry.Underground)
            {
                (entry.Herd ? target.m_Herds : target.m_SingleNPCs).emplace_back(entry.Record, entry.Probability);
                continue;
            }
            auto* full = dynamic_cast<Biome_t*>(&target);
            if (full == nullptr)
            {
                LogInitialization(LOGLEVEL_WARNING, context + ": Biome \"" + entry.Name +
                                                        "\" does not support underground species.");
                continue;
            }
            HabitatList(*full, true, entry.Herd).emplace_back(entry.Record, entry.Probability);
        }
    };
}
} // namespace

void LoadImmunity(pugi::xml_node const& element, Species::Immunity_t& immunity)
{
    if (!Is(element, "immunity"))
        return;
    static std::pair<char const*, uint32_t> const flags[] = {{"Stun", Species::Immunity_t::STUN},
                                                              {"Silence", Species::Immunity_t::SILENCE},
                                                              {"Fear", Species::Immunity_t::FEAR},
                                                              {"Movement", Species::Immunity_t::MOVEMENT},
                                                              {"All", Species::Immunity_t::ALL}};
    for (auto const& [name, bits] : flags)
        if (element.attribute(name).as_bool(false))
            immunity.m_Flags |= bits;
}

bool Species::Initialize(std::vector<std::function<void()>>& deferred, std::string const& path)
{
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
        return false;
    for (pugi::xml_node element = document.child("characters").first_child(); element;
         element = element.next_sibling())
    {
        if (element.type() != pugi::node_element || element.attribute("ID").as_ullong() == 0)
            continue;
        std::vector<HabitatEntry_t> habitat;
        SharedPointer<Species> built;
        uint64_t faction = 0;
        if (Is(element, "npc"))
        {
            auto* npc = new NpcSpecies;
            built = MakeShared<Species>(npc);
            ReadCommonAttributes(element, *npc);
            std::string const attitude = element.attribute("Attitude").value();
            if (attitude == "Friendly")
                npc->m_Attitude = 0;
            else if (attitude == "Neutral")
                npc->m_Attitude = 1;
            else if (attitude == "Hostile")
                npc->m_Attitude = 2;
            if (pugi::xml_attribute const movement = element.attribute("Movement"))
                npc->m_MovementAndSpawn = (npc->m_MovementAndSpawn & 0xF0) |
                                          ParseWordBits(movement.value(), {{"Walking", NpcSpecies::MOVEMENT_WALKING},
                                                                           {"Swimming", NpcSpecies::MOVEMENT_SWIMMING},
                                                                           {"Flying", NpcSpecies::MOVEMENT_FLYING}});
            if (pugi::xml_attribute const spawn = element.attribute("Spawn"))
                npc->m_MovementAndSpawn = (npc->m_MovementAndSpawn & 0x0F) |
                                          ParseWordBits(spawn.value(), {{"Ground", NpcSpecies::SPAWN_GROUND},
                                                                        {"Liquid", NpcSpecies::SPAWN_LIQUID},
                                                                        {"Air", NpcSpecies::SPAWN_AIR}});
            std::set<std::pair<std::string, bool>> seen;
            for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
            {
                if (Is(child, "habitat"))
                    for (HabitatEntry_t& entry : LoadHabitat(child, npc->m_ID, seen))
                        habitat.push_back(std::move(entry));
                else if (Is(child, "loot"))
                    npc->m_PossibleLoot = LoadPossibleLoot(child);
                LoadCommonChild(child, *npc);
            }
        }
        else if (Is(element, "playableSpecies"))
        {
            auto* playable = new PlayableSpecies;
            built = MakeShared<Species>(playable);
            ReadCommonAttributes(element, *playable);
            faction = playable->m_FactionID = element.attribute("FactionID").as_ullong();
            double probability = 0.0;
            for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
            {
                if (Is(child, "habitat"))
                    probability += LoadStartPlanetTypes(child, *playable);
                else if (Is(child, "spaceship"))
                    playable->m_ShipTypes.insert(child.attribute("ID").as_ullong());
                else if (Is(child, "vehicle"))
                {
                    std::string const spawn = child.attribute("InitialSpawnPointName").value();
                    uint64_t const vehicle = child.attribute("ID").as_ullong(~0ull);
                    if (!spawn.empty() && vehicle != ~0ull)
                        playable->m_StartVehicles.emplace(spawn, vehicle);
                }
                else if (Is(child, "ability"))
                {
                    if (SharedPointer<Ability const> const ability =
                            AbilityLoader::GetAbility(std::string(child.attribute("Name").value())))
                        playable->m_Abilities.push_back({ability->GetID(),
                                                         static_cast<uint8_t>(child.attribute("MinLevel").as_uint(0)),
                                                         child.attribute("AutoFill").as_bool(false),
                                                         child.attribute("AutoLearn").as_bool(true)});
                }
                LoadCommonChild(child, *playable);
            }
            if (probability < 0.001)
            {
                Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                              "Species ID=" + std::to_string(playable->m_ID) +
                                  ": The sum of the probabilities of the planet types on which this species can "
                                  "spawn must be at least 0.001.");
                return false;
            }
        }
        else
            continue;

        SharedPointer<Species const> const registered = IdMap.emplace(built->m_ID, built).first->second;
        if (built->GetType() == 0)
            PlayableSpeciesByFaction[faction].push_back(registered);
        else if (!habitat.empty())
            deferred.push_back(DeferredHabitatStep(built, std::move(habitat)));
    }
    return true;
}

SharedPointer<Species const> Species::Get(uint64_t id)
{
    auto const found = IdMap.find(id);
    return found == IdMap.end() ? SharedPointer<Species const>() : found->second;
}

ModelVariationSlot::Variation_t Species::GetRandomVariation(XOrShift_RNG_64& generator) const
{
    ModelVariationSlot::Variation_t variation{0, 0};
    unsigned long offset = 0;
    for (ModelVariationSlot const& slot : m_VariationSlots)
    {
        unsigned long value = 0;
        if (!slot.m_Variations.empty() && !slot.m_Formula)
            value = std::next(slot.m_Variations.begin(),
                              static_cast<long>(UniformIntegerDraw(generator, 0, slot.m_Variations.size() - 1)))
                        ->first;
        slot.SetModelVariation(variation, offset, value);
        offset += slot.m_Bits;
    }
    return variation;
}

void LoadFollowerLimits(pugi::xml_node const& element, std::map<std::string, unsigned long>& limits)
{
    if (std::strcmp(element.name(), "followerLimit") != 0)
        return;
    limits[element.attribute("Name").value()] = element.attribute("Count").as_ullong(1);
}

std::array<unsigned char, 32> LoadNpcVariation(pugi::xml_node const&, unsigned long species)
{
    std::array<unsigned char, 32> variation{};
    auto const found = Species::IdMap.find(species);
    if (found == Species::IdMap.end() || !found->second)
        return variation;
    // Species carry no variation slots yet, so every look is the default one.
    return variation;
}
