// The biome catalogue and the planet types: `Planet::Initialize` reads "data/biomes.xml" and, per
// sector version, the planet-type files "planettypes/<set>_<revision>.xml" of the world folder;
// the queries read the tables it fills. Everything is built on the start-up thread and only read
// afterwards.
#include "universe/spaceobject.h"

#include "common/logger.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/settings.h"
#include "universe/universe.h"
#include "content/xmlnames.h"

#include <pugixml.hpp>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <set>

std::map<Planet::TypeKey_t, std::map<unsigned long, Planet::PlanetTypeInfo_t>> Planet::PossibleBiomes;
std::map<std::string, BiomeIdentifierWithVersions> Planet::Biomes;
std::map<std::pair<unsigned long, Planet::TypeKey_t>, std::map<unsigned long, double>> Planet::PossiblePlanetTypes;
std::map<std::pair<unsigned long, Planet::TypeKey_t>, std::map<unsigned long, Planet::SpaceStationTypeInfo_t>>
    Planet::PossibleSpaceStations;
Planet::PossibleBiomes_t const Planet::NoPossibleBiomes;
std::map<Planet::TypeKey_t, SharedPointer<NetworkPacketPlanetType>> PlanetTypeNetworkPackets;

namespace
{
using ECondition = Planet::PossibleBiomes_t::ECondition;
using PlanetTypeRecord_t = NetworkPacketPlanetType::PlanetType_t;

constexpr char const* BiomeCatalogue = "data/biomes.xml";
constexpr char const* NoWeightMessage = "Sum of probabilities of planet types must be nonzero.\n";
constexpr unsigned short NoBiome = 0xFFFF;

using XmlNames::Is;

bool ParseCondition(std::string const& text, ECondition& condition)
{
    static std::pair<char const*, ECondition> const names[] = {
        {"+h", Planet::PossibleBiomes_t::ECondition_HeightAbove},
        {"-h", Planet::PossibleBiomes_t::ECondition_HeightBelow},
        {"+g", Planet::PossibleBiomes_t::ECondition_GradientAbove},
        {"-g", Planet::PossibleBiomes_t::ECondition_GradientBelow},
        {"+t", Planet::PossibleBiomes_t::ECondition_TemperatureAbove},
        {"-t", Planet::PossibleBiomes_t::ECondition_TemperatureBelow}};
    for (auto const& [name, value] : names)
        if (text == name)
        {
            condition = value;
            return true;
        }
    return false;
}

// Every piece between commas, taken as it stands.
std::vector<std::string> SplitList(std::string const& text)
{
    std::vector<std::string> pieces;
    std::size_t start = 0;
    for (;;)
    {
        std::size_t const comma = text.find(',', start);
        pieces.push_back(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (comma == std::string::npos)
            return pieces;
        start = comma + 1;
    }
}

bool Known(std::string const& name)
{
    return !name.empty() && Planet::Biomes.count(name) != 0;
}

// The file's shared state: its names (each once) and its client records.
struct FileState_t
{
    std::vector<std::string> Names;
    std::map<std::string, uint32_t> Positions;
    std::vector<PlanetTypeRecord_t> Records;
    std::map<unsigned long, double> Weights;

    uint32_t Position(std::string const& name)
    {
        auto const [it, added] = Positions.emplace(name, static_cast<uint32_t>(Names.size()));
        if (added)
            Names.push_back(name);
        return it->second;
    }
};

// One biome name as a planet type uses it, while the type is read.
struct BiomeMap_t
{
    unsigned short Index = 0;
    bool Listed = false;
    std::vector<std::pair<std::string, ECondition>> Transitions;
    uint32_t Version = 0;
    uint8_t ProbabilityFactor = 1;
    std::vector<unsigned int> Categories;
    unsigned short RiverBiome = NoBiome;
    uint8_t RiverWidth = 0;
    bool RiverSink = false;
};

// Reads one "planetType" element into the set's tables; false ends the whole load.
class PlanetTypeReader
{
public:
    PlanetTypeReader(Planet::TypeKey_t const& set, FileState_t& file) : m_Set(set), m_File(file) {}

    bool Read(pugi::xml_node const& element);

private:
    unsigned int Category(std::string const& name)
    {
        return m_Categories.emplace(name, static_cast<unsigned int>(m_Categories.size())).first->second;
    }
    void AddCategories(pugi::xml_node const& node, BiomeMap_t& entry)
    {
        for (pugi::xml_node category = node.child("category"); category; category = category.next_sibling("category"))
            entry.Categories.push_back(Category(category.text().get()));
    }
    void ReadBiomes(pugi::xml_node const& element);
    void ReadTransitions(pugi::xml_node const& element);
    void ReadRiver(pugi::xml_node const& element);
    bool Check(uint64_t typeId, std::string& errors) const;
    void SetRiverWidths();
    Biome_t const* BiomeOf(std::string const& name) const
    {
        return Planet::Biomes.at(name).GetVersion(m_Map.at(name).Version);
    }

    Planet::TypeKey_t m_Set;
    FileState_t& m_File;
    std::map<std::string, BiomeMap_t> m_Map;
    std::vector<std::string> m_Poles;
    std::map<std::string, unsigned int> m_Categories;
    // from-biome -> (to-biome, empty for any -> (transition biome, size, priority))
    std::map<std::string, std::map<std::string, std::tuple<std::string, uint8_t, uint8_t>>> m_TransitionTable;
    // river biome -> (biome -> width)
    std::map<std::string, std::map<std::string, uint8_t>> m_Rivers;
};

void PlanetTypeReader::ReadBiomes(pugi::xml_node const& element)
{
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    {
        std::string const name = child.attribute("Name").value();
        if (child.type() != pugi::node_element || !Known(name))
            continue;
        BiomeMap_t& entry = m_Map[name];
        entry.Listed = true;
        entry.Version = child.attribute("Version").as_uint(0);
        entry.ProbabilityFactor = static_cast<uint8_t>(child.attribute("ProbabilityFactor").as_uint(1));
        entry.RiverSink = child.attribute("RiverSink").as_bool(false);
        for (pugi::xml_node inner = child.first_child(); inner; inner = inner.next_sibling())
        {
            if (Is(inner, "category"))
                m_Map[name].Categories.push_back(Category(inner.text().get()));
            else if (Is(inner, "changeToBiome"))
            {
                ECondition condition{};
                // Without a known border the element says nothing usable.
                if (!ParseCondition(inner.attribute("Condition").value(), condition))
                    continue;
                for (std::string const& target : SplitList(inner.attribute("Name").value()))
                {
                    if (!Known(target))
                        continue;
                    m_Map[name].Transitions.emplace_back(target, condition);
                    BiomeMap_t& other = m_Map[target];
                    other.Listed = true;
                    other.Transitions.emplace_back(name, static_cast<ECondition>(-condition));
                }
            }
        }
    }
}

void PlanetTypeReader::ReadTransitions(pugi::xml_node const& element)
{
    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    {
        std::string const band = child.attribute("Name").value();
        if (child.type() != pugi::node_element || !Known(band))
            continue;
        AddCategories(child, m_Map[band]);
        m_Map[band].Version = child.attribute("Version").as_uint(0);
        for (pugi::xml_node transition = child.child("transition"); transition;
             transition = transition.next_sibling("transition"))
        {
            uint8_t const size = static_cast<uint8_t>(std::min(transition.attribute("Size").as_uint(1), 8u));
            uint8_t const priority = static_cast<uint8_t>(std::min(transition.attribute("Priority").as_uint(0), 255u));
            std::vector<std::string> targets;
            for (std::string const& to : SplitList(transition.attribute("To").value()))
            {
                if (to.empty() || to == "*")
                    targets.emplace_back();
                else if (Known(to))
                    targets.push_back(to);
            }
            for (std::string const& from : SplitList(transition.attribute("From").value()))
            {
                if (!Known(from))
                    continue;
                m_Map[from];
                for (std::string const& to : targets)
                {
                    if (!to.empty())
                        m_Map[to];
                    m_TransitionTable[from].emplace(to, std::make_tuple(band, size, priority));
                }
            }
        }
    }
}

void PlanetTypeReader::ReadRiver(pugi::xml_node const& element)
{
    std::string const river = element.attribute("Name").value();
    if (!Known(river))
        return;
    AddCategories(element, m_Map[river]);
    m_Map[river].Version = element.attribute("Version").as_uint(0);
    for (std::string const& biome : SplitList(element.attribute("Biomes").value()))
        if (Known(biome))
        {
            m_Map[biome];
            m_Rivers[river].emplace(biome, 0);
        }
}

// Generator version 0: every bounded side of a biome needs a way out, and every way out must
// reach a biome that borders on it. False without a message for a missing biome or a
// transition to itself; otherwise the problems are appended to `errors`.
bool PlanetTypeReader::Check(uint64_t, std::string& errors) const
{
    for (auto const& [name, entry] : m_Map)
    {
        Biome_t const* const b = BiomeOf(name);
        if (b == nullptr)
            return false;
        auto const has = [&transitions = entry.Transitions](ECondition c) {
            return std::any_of(transitions.begin(), transitions.end(),
                               [c](auto const& t) { return t.second == c; });
        };
        std::string const tag = "<" + name + ">";
        if (b->m_MaxGradient != UINT32_MAX && !has(Planet::PossibleBiomes_t::ECondition_GradientAbove))
            errors += tag + " Condition \"+g\" not handled.\n";
        if (b->m_MinGradient != 0 && !has(Planet::PossibleBiomes_t::ECondition_GradientBelow))
            errors += tag + " Condition \"-g\" not handled.\n";
        if (b->m_MaxTemperature != UINT32_MAX && !has(Planet::PossibleBiomes_t::ECondition_TemperatureAbove))
            errors += tag + " Condition \"+t\" not handled.\n";
        if (b->m_MinTemperature != 0 && !has(Planet::PossibleBiomes_t::ECondition_TemperatureBelow))
            errors += tag + " Condition \"-t\" not handled.\n";
        if (b->m_MaxHeight != 32767 && !has(Planet::PossibleBiomes_t::ECondition_HeightAbove))
            errors += tag + " Condition \"+h\" not handled.\n";
        if (b->m_MinHeight != -32768 && !has(Planet::PossibleBiomes_t::ECondition_HeightBelow))
            errors += tag + " Condition \"-h\" not handled.\n";
        for (auto const& [target, condition] : entry.Transitions)
        {
            if (m_Map.count(target) == 0)
                return false;
            Biome_t const* const t = BiomeOf(target);
            if (t == nullptr || t == b)
                return false;
            std::string const other = "<" + target + ">";
            switch (condition)
            {
            case Planet::PossibleBiomes_t::ECondition_HeightAbove:
                if (int32_t(b->m_MinHeight) > int32_t(t->m_MaxHeight) + 1)
                    errors += tag + ".MinHeight > " + other + ".MaxHeight + 1\n";
                break;
            case Planet::PossibleBiomes_t::ECondition_HeightBelow:
                if (int32_t(b->m_MaxHeight) < int32_t(t->m_MinHeight) - 1)
                    errors += tag + ".MaxHeight < " + other + ".MinHeight - 1\n";
                break;
            case Planet::PossibleBiomes_t::ECondition_GradientAbove:
                if (b->m_MinGradient > t->m_MaxGradient)
                    errors += tag + ".MinGradient > " + other + ".MaxGradient\n";
                break;
            case Planet::PossibleBiomes_t::ECondition_GradientBelow:
                if (b->m_MaxGradient < t->m_MinGradient)
                    errors += tag + ".MaxGradient < " + other + ".MinGradient\n";
                break;
            case Planet::PossibleBiomes_t::ECondition_TemperatureAbove:
                if (uint64_t(b->m_MinTemperature) > uint64_t(t->m_MaxTemperature) + 1)
                    errors += tag + ".MinTemperature > " + other + ".MaxTemperature + 1\n";
                break;
            case Planet::PossibleBiomes_t::ECondition_TemperatureBelow:
                if (int64_t(b->m_MaxTemperature) < int64_t(t->m_MinTemperature) - 1)
                    errors += tag + ".MaxTemperature < " + other + ".MinTemperature - 1\n";
                break;
            default:
                break;
            }
        }
    }
    return true;
}

void PlanetTypeReader::SetRiverWidths()
{
    for (auto const& [river, biomes] : m_Rivers)
        for (auto const& [biome, unused] : biomes)
        {
            uint8_t width = 0;
            for (auto const& [from, to] : {std::make_pair(river, biome), std::make_pair(biome, river)})
                if (auto const row = m_TransitionTable.find(from); row != m_TransitionTable.end())
                    if (auto const found = row->second.find(to); found != row->second.end())
                        width = std::max(width, std::get<1>(found->second));
            m_Map[biome].RiverBiome = m_Map[river].Index;
            m_Map[biome].RiverWidth = width;
        }
}

bool PlanetTypeReader::Read(pugi::xml_node const& element)
{
    uint64_t const id = element.attribute("ID").as_ullong(~0ull);
    uint32_t const minTemperature = element.attribute("MinTemperature").as_uint(243);
    uint32_t const maxTemperature = element.attribute("MaxTemperature").as_uint(243);
    double const probability = std::fabs(element.attribute("Probability").as_double(0.001));
    uint16_t const minLevel = static_cast<uint16_t>(element.attribute("MinLevel").as_uint(1));
    uint32_t const version = element.attribute("GeneratorVersion").as_uint(0);
    uint16_t const liquidLevel = static_cast<uint16_t>(element.attribute("GroundHeight").as_uint(500));
    unsigned const m = std::clamp<unsigned>(minLevel, 5, 50);
    double const weight = probability * (21 - m / 5) / 20.0;

    PlanetTypeRecord_t record;
    record.TypeID = id;
    record.ValueA = minTemperature;
    record.ValueB = maxTemperature;
    record.ValueC = minLevel;
    record.ValueD = 0.95f;
    record.ValueE = 0.0f;
    record.ValueF = weight;
    record.ValueG = element.attribute("NotYetImplemented").as_bool(false) ? 2u : 0u;
    record.ValueH = version;
    record.ValueI = liquidLevel;

    static char const* const colourNames[] = {"colorNight", "colorSunrise", "colorDayZenith", "colorDayHorizon",
                                              "colorSunLight"};
    static char const* const componentNames[] = {"R", "G", "B"};
    float colours[5][3] = {{0.0f, 0.0f, 0.0f},
                           {225 / 255.0f, 100 / 255.0f, 10 / 255.0f},
                           {0.0f, 0.5f, 1.0f},
                           {0.235f, 0.745f, 1.0f},
                           {0.925f, 0.925f, 1.0f}};
    bool atmosphere = false;

    for (pugi::xml_node child = element.first_child(); child; child = child.next_sibling())
    {
        if (Is(child, "atmosphere"))
        {
            for (pugi::xml_node colour = child.first_child(); colour; colour = colour.next_sibling())
                for (int i = 0; i < 5; ++i)
                    if (Is(colour, colourNames[i]))
                        for (int c = 0; c < 3; ++c)
                            if (pugi::xml_attribute const a = colour.attribute(componentNames[c]))
                                colours[i][c] = static_cast<float>(a.as_uint() / 255.0);
            atmosphere = true;
        }
        else if (Is(child, "biomeAtPoles"))
        {
            std::string const name = child.attribute("Name").value();
            if (!Known(name))
                continue;
            m_Poles.push_back(name);
            if (m_Map.count(name) == 0)
                m_Map[name].Version = child.attribute("Version").as_uint(0);
        }
        else if (Is(child, "biomes"))
            ReadBiomes(child);
        else if (Is(child, "biomeTransition"))
            ReadTransitions(child);
        else if (Is(child, "river"))
            ReadRiver(child);
    }

    for (int i = 0; i < 5; ++i)
        for (int c = 0; c < 3; ++c)
            record.Colours[i][c] = static_cast<uint8_t>(std::lround(std::clamp(colours[i][c], 0.0f, 1.0f) * 255.0f));
    if (atmosphere)
        record.ValueG |= 1u;
    for (auto const& [name, entry] : m_Map)
        m_File.Position(name);

    // Listed biomes first, each group in name order.
    unsigned short next = 0;
    for (bool const listed : {true, false})
        for (auto& [name, entry] : m_Map)
            if (entry.Listed == listed)
                entry.Index = next++;
    uint32_t const listedCount = static_cast<uint32_t>(
        std::count_if(m_Map.begin(), m_Map.end(), [](auto const& e) { return e.second.Listed; }));
    record.ValueJ = static_cast<uint16_t>(listedCount);
    for (std::string const& pole : m_Poles)
        record.Numbers.push_back(m_File.Positions.at(pole));

    if (version == 0)
    {
        for (auto& [name, entry] : m_Map)
        {
            auto& list = entry.Transitions;
            for (std::size_t i = 0; i < list.size(); ++i)
                for (std::size_t j = i + 1; j < list.size();)
                    if (list[j] == list[i])
                    {
                        list[j] = list.back();
                        list.pop_back();
                    }
                    else
                        ++j;
            NetworkPacketPlanetType::ConditionEntry_t client;
            client.Key = m_File.Positions.at(name);
            for (auto const& [target, condition] : list)
                client.Pairs.emplace_back(m_File.Positions.at(target), static_cast<int8_t>(condition));
            record.Conditions.push_back(std::move(client));
        }
        std::string errors;
        if (!Check(id, errors))
        {
            m_File.Records.push_back(std::move(record));
            return false;
        }
        if (!errors.empty())
        {
            Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR,
                          "Planet type ID=" + std::to_string(id) + ": Biome description contains the following error(s):\n" +
                              errors);
            m_File.Records.push_back(std::move(record));
            return false;
        }
    }
    else
    {
        if (version == 1)
            m_Rivers.clear();
        else
            SetRiverWidths();
        for (bool const listed : {true, false})
            for (auto const& [name, entry] : m_Map)
                if (entry.Listed == listed)
                {
                    NetworkPacketPlanetType::ConditionEntry_t client;
                    client.Key = m_File.Positions.at(name);
                    client.Value = entry.Version;
                    client.Byte = entry.ProbabilityFactor;
                    client.Value2 = entry.RiverBiome;
                    client.Byte2 = entry.RiverWidth;
                    client.Flag = entry.RiverSink;
                    record.Conditions.push_back(std::move(client));
                }
        for (auto const& [from, row] : m_TransitionTable)
        {
            NetworkPacketPlanetType::Group_t group;
            group.Key = m_File.Positions.at(from);
            for (auto const& [to, band] : row)
                group.Members.push_back({to.empty() ? 0xFFFFFFFFu : m_File.Positions.at(to),
                                         m_File.Positions.at(std::get<0>(band)), std::get<1>(band), std::get<2>(band)});
            record.Groups.push_back(std::move(group));
        }
    }
    std::vector<std::string> categoryNames(m_Categories.size());
    for (auto const& [name, index] : m_Categories)
        categoryNames[index] = name;
    record.Texts = categoryNames;
    m_File.Records.push_back(std::move(record));

    // A type that names no known biome gets no weight and no description.
    if (m_Map.empty())
        return true;
    m_File.Weights[id] = weight;

    Planet::PlanetTypeInfo_t& info = Planet::PossibleBiomes[m_Set][id];
    info = Planet::PlanetTypeInfo_t{};
    info.MinTemperature = minTemperature;
    info.MaxTemperature = maxTemperature;
    info.MinLevel = minLevel;
    info.HasAtmosphere = atmosphere;
    Planet::PossibleBiomes_t& table = info.PossibleBiomes;
    for (std::string const& pole : m_Poles)
        table.PoleBiomes.push_back(m_Map.at(pole).Index);
    table.GeneratorVersion = version;
    table.LiquidLevel = liquidLevel;
    table.ListedBiomeCount = listedCount;
    table.CategoryNames = std::move(categoryNames);
    table.Biomes.resize(m_Map.size());
    for (auto const& [name, entry] : m_Map)
    {
        Planet::PossibleBiomes_t::BiomeInfo_t& biome = table.Biomes[entry.Index];
        BiomeIdentifierWithVersions const& identifier = Planet::Biomes.at(name);
        biome.Identifier = &identifier;
        biome.Biome = identifier.GetVersion(entry.Version);
        for (auto const& [target, condition] : entry.Transitions)
            biome.Transitions.emplace_back(m_Map.at(target).Index, condition);
        biome.Categories = entry.Categories;
        biome.ProbabilityFactor = version >= 2 ? entry.ProbabilityFactor : 1;
        biome.River = entry.RiverBiome != NoBiome ? Planet::PossibleBiomes_t::BiomeInfo_t::ERiver_River
                      : entry.RiverSink          ? Planet::PossibleBiomes_t::BiomeInfo_t::ERiver_Sink
                                                 : Planet::PossibleBiomes_t::BiomeInfo_t::ERiver_None;
        biome.RiverBiome = entry.RiverBiome;
        biome.RiverWidth = std::clamp<uint8_t>(entry.RiverWidth, 2, 8);
    }
    for (auto const& [from, row] : m_TransitionTable)
    {
        auto& [transitions, widest] = table.TransitionBiomes[m_Map.at(from).Index];
        widest = std::max<uint8_t>(widest, 1);
        for (auto const& [to, band] : row)
        {
            unsigned short const toIndex = to.empty() ? NoBiome : m_Map.at(to).Index;
            unsigned short const bandIndex = std::get<0>(band).empty() ? NoBiome : m_Map.at(std::get<0>(band)).Index;
            transitions.emplace(toIndex, std::make_tuple(bandIndex, std::get<1>(band), std::get<2>(band)));
            widest = std::max(widest, std::get<1>(band));
        }
    }
    return true;
}

bool LoadBiomeCatalogue()
{
    pugi::xml_document document;
    if (!document.load_file(BiomeCatalogue))
        return false;
    pugi::xml_node const root = document.first_child();
    for (pugi::xml_node child = root.child("biome"); child; child = child.next_sibling("biome"))
    {
        Biome_t biome;
        if (!Biome_t::Load(child, biome))
            continue;
        auto const entry = Planet::Biomes.try_emplace(biome.m_Name, biome.m_Name).first;
        uint32_t const version = biome.m_Version;
        entry->second.m_Versions.try_emplace(version, std::move(biome));
    }
    return true;
}

// Reads one planet-type file into its set's tables.
bool LoadPlanetTypeFile(Planet::TypeKey_t const& set, std::map<unsigned long, double>& weights)
{
    std::string const path = Settings::GetWorldFolder() + "planettypes/" + std::to_string(set.first) + "_" +
                              std::to_string(set.second) + ".xml";
    pugi::xml_document document;
    if (!document.load_file(path.c_str()))
        return false;
    FileState_t file;
    for (pugi::xml_node child = document.first_child().first_child(); child; child = child.next_sibling())
        if (Is(child, "planetType"))
        {
            PlanetTypeReader reader(set, file);
            if (!reader.Read(child))
                return false;
        }
    auto packet = MakeShared(new NetworkPacketPlanetType(NetworkPacketID(0xFFFFFFFFu, ~0ull), SharedPointer<Player_t>()));
    packet->m_NumberA = set.first;
    packet->m_NumberB = set.second;
    packet->m_Names = std::move(file.Names);
    packet->m_Types = std::move(file.Records);
    PlanetTypeNetworkPackets[set] = packet;
    weights = std::move(file.Weights);
    return true;
}
} // namespace

bool Planet::Initialize()
{
    if (!LoadBiomeCatalogue())
        return false;
    std::map<TypeKey_t, std::map<unsigned long, double>> setWeights;
    for (std::size_t i = 0; i < Universe::SectorVersions.size(); ++i)
    {
        auto const& sets = Universe::SectorVersions[i];
        if (sets.empty())
        {
            Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR, NoWeightMessage);
            return false;
        }
        double sum = 0.0;
        for (auto const& [number, revision] : sets)
        {
            TypeKey_t const set(number, revision);
            if (PossibleBiomes.count(set) == 0)
            {
                PossibleBiomes[set];
                if (!LoadPlanetTypeFile(set, setWeights[set]))
                    return false;
            }
            auto& weights = PossiblePlanetTypes[{i, set}];
            for (auto const& [type, weight] : setWeights[set])
                weights.emplace(type, weight);
            for (auto const& [type, weight] : weights)
                sum += weight;
        }
        if (sum == 0.0)
        {
            Logger::Write(Logger::STARTUP_LOG, LOGLEVEL_ERROR, NoWeightMessage);
            return false;
        }
        for (auto const& [number, revision] : sets)
            for (auto& [type, weight] : PossiblePlanetTypes[{i, TypeKey_t(number, revision)}])
                weight /= sum;
    }
    return !PossibleBiomes.empty();
}

BiomeIdentifier const* Planet::GetBiomeEx(std::string const& name)
{
    auto const found = Biomes.find(name);
    return found == Biomes.end() ? nullptr : &found->second;
}

Planet::PlanetTypeInfo_t const* Planet::GetTypeInfo(std::pair<unsigned int, unsigned int> const& set, unsigned long typeID)
{
    auto const file = PossibleBiomes.find(set);
    if (file == PossibleBiomes.end())
        return nullptr;
    auto const type = file->second.find(typeID);
    return type == file->second.end() ? nullptr : &type->second;
}

Planet::PlanetTypeInfo_t const* Planet::GetTypeInfo() const
{
    return GetTypeInfo(m_Info.TypeKey, m_Info.TypeId);
}

Planet::PossibleBiomes_t const* Planet::GetPossibleBiomes() const
{
    PlanetTypeInfo_t const* const info = GetTypeInfo();
    return info == nullptr ? nullptr : &info->PossibleBiomes;
}

void Planet::SendPlanetTypePackets(SharedPointer<Player_t> const& player)
{
    for (auto const& [set, packet] : PlanetTypeNetworkPackets)
        NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_2);
}

unsigned short Planet::PossibleBiomes_t::ReplaceBiome(unsigned short index, BlockInfo_t const& block) const
{
    if (GeneratorVersion != 0 || Biomes.empty())
        return index;
    for (std::size_t step = 0; step < Biomes.size(); ++step)
    {
        Biome_t const* const b = Biomes[index].Biome;
        if (b == nullptr)
            return index;
        ECondition border;
        if (block.Height > b->m_MaxHeight)
            border = ECondition_HeightAbove;
        else if (block.Height < b->m_MinHeight)
            border = ECondition_HeightBelow;
        else if (block.Temperature > b->m_MaxTemperature)
            border = ECondition_TemperatureAbove;
        else if (block.Temperature < b->m_MinTemperature)
            border = ECondition_TemperatureBelow;
        else if (block.Gradient > double(b->m_MaxGradient))
            border = ECondition_GradientAbove;
        else if (block.Gradient <= double(b->m_MinGradient) && b->m_MinGradient != 0)
            border = ECondition_GradientBelow;
        else
            return index;
        for (auto const& [target, condition] : Biomes[index].Transitions)
            if (condition == border)
            {
                index = target;
                break;
            }
    }
    return index;
}
