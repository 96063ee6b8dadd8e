// Character creation and the character list: the rows of a new character and its first ship,
// and the selection entries of an account's characters.
#include "database/database.h"
#include "database/database_world_detail.h"

#include "characters/player.h"
#include "content/species.h"
#include "common/logger.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/tool.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

#include <limits>

using namespace WorldDetail;

namespace
{
// Answers of the character screen (error codes).
constexpr uint32_t CodeListComplete = 2;
constexpr uint32_t CodeNameTaken = 3;
constexpr uint32_t CodeCreated = 5;
constexpr uint32_t CodeForbiddenCharacter = 24;
constexpr uint32_t CodeNameTooShort = 25;

constexpr std::size_t MaxNameUnits = 16;
constexpr std::size_t MaxCharactersPerAccount = 10;
// The selection packet counts its entries in 16 bits.
constexpr std::size_t MaxSelectionEntries = std::numeric_limits<uint16_t>::max();
constexpr std::size_t EntryNameUnits = 22;
constexpr std::size_t EntryTextUnits = 32;

constexpr uint8_t EntryPreselected = 2;
constexpr uint8_t EntryDead = 4;
constexpr uint8_t EntryOtherAccount = 8;
constexpr uint8_t LocationAboardShip = 1;
constexpr uint64_t ShipIdOffset = 1ull << 32;

using SelectionEntry = NetworkPacketPlayerSelection::Element_t;

bool IsGameMaster(int32_t accountType)
{
    return accountType == 2 || accountType == Database::ACCOUNT_RANK_ADMIN;
}

// The text in UTF-16 (bytes that are not UTF-8 left out), cut to `units`.
std::u16string EntryText(std::string const& text, std::size_t units)
{
    std::u16string converted = ToUTF16(text);
    if (converted.size() > units)
        converted.resize(units);
    return converted;
}

void SendEntries(SharedPointer<Player_t> const& player, std::vector<SelectionEntry> const& entries)
{
    SharedPointer<NetworkPacketPlayerSelection> packet = MakeShared(new NetworkPacketPlayerSelection(
        NetworkPacketID(player, ~0ul), player, static_cast<uint32_t>(entries.size())));
    for (SelectionEntry const& entry : entries)
    {
        packet->m_Element = entry;
        packet->Write();
    }
    NetworkClass::SendPacketToClient(packet, player, ENetworkPriority_2);
}

// The name rules in their order; 0 when the name may be used, else the code to send (or
// ~0u: refused without a code).
uint32_t CheckName(std::u16string const& name)
{
    if (name.empty())
        return CodeNameTooShort;
    for (char16_t unit : name)
        if (unit == u'[' || unit == u']' || unit == u'<' || unit == u'>' || unit == u'#')
            return CodeForbiddenCharacter;
    if (name.size() == 1)
        return CodeNameTooShort;
    if (name.size() > MaxNameUnits)
        return ~0u;
    return 0;
}
}  // namespace

bool Database::CreateCharacter(DatabaseWriteTransaction& transaction, NetworkPacketCreateCharacter* request,
                               VECTOR3<double, double, double> const& position, VECTOR3<long, long, long> const& startSector,
                               unsigned long startPlanet, unsigned long shipType, unsigned long appearance1,
                               unsigned long appearance2, unsigned long& characterId, unsigned long& shipId)
{
    if (!request)
        return false;
    SharedPointer<Player_t> const player = request->GetClient();
    if (!player || player->m_ConnectionState.load() != Player_t::ECS_AccountLoggedIn)
        return false;

    // Everything that can refuse without a table comes first, so that no refusal happens
    // after a row went into the transaction.
    // The conversion passes over bytes that are not UTF-8; such a name does not come back whole.
    std::u16string const name = ToUTF16(request->m_Name);
    if (ToUTF8(name) != request->m_Name)
    {
        NetworkClass::SendError(player, CodeForbiddenCharacter, ENetworkPriority_2);
        return false;
    }
    if (uint32_t const code = CheckName(name))
    {
        if (code != ~0u)
            NetworkClass::SendError(player, code, ENetworkPriority_2);
        return false;
    }

    // The orbit is drawn before the transaction takes the table lock: the draw takes the ships'
    // map mutex, which comes before the table lock.
    UniversePosition_t orbit;
    Vector3d_t rotation(0.0, 0.0, 0.0);
    if (!SpaceShip::GetRandomOrbitPosition(startSector, startPlanet, orbit, rotation, nullptr, {}))
    {
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                      "Character creation refused: no orbit around the start planet " + std::to_string(startPlanet) +
                          " of sector (" + std::to_string(startSector.x) + ", " + std::to_string(startSector.y) + ", " +
                          std::to_string(startSector.z) + ").");
        return false;
    }
    GlobalPlayerID_t globalId{};
    if (!GenerateSecureRandomBytes(reinterpret_cast<unsigned char*>(globalId.data()), sizeof(globalId)))
    {
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                      "Character creation refused: the random source gave no global identifier.");
        return false;
    }

    // Every table the creation writes must be usable before the first row goes in.
    if (!Join(transaction, PlayersTable) || !Join(transaction, SpaceShipTable) || !Join(transaction, InventoryItemTable))
        return false;
    if (!Select<25>(*PlayersTable, CaseInsensitiveString(request->m_Name)).empty())
    {
        NetworkClass::SendError(player, CodeNameTaken, ENetworkPriority_2);
        return false;
    }
    auto const own = Select<0>(*PlayersTable, static_cast<uint64_t>(player->m_AccountID));
    if (own.size() >= MaxCharactersPerAccount)
    {
        std::size_t counted = 0;
        for (auto const* row : own)
            if ((std::get<5>(row->Columns) & LOCATION_FOREIGN) == 0)
                ++counted;
        if (counted >= MaxCharactersPerAccount)
            return false;
    }

    DatabaseLayouts::Players::RowTuple row{};
    std::get<0>(row) = player->m_AccountID;
    std::get<1>(row) = position;
    std::get<5>(row) = LocationAboardShip;
    std::get<6>(row) = 1;
    std::get<8>(row) = request->m_SpeciesID;
    std::get<9>(row) = std::get<10>(row) = std::get<11>(row) = 100000;
    std::get<16>(row) = appearance1;
    std::get<17>(row) = appearance2;
    std::get<18>(row) = NONE;
    std::get<19>(row) = NONE;
    std::get<21>(row) = NONE;
    std::get<25>(row) = CaseInsensitiveString(request->m_Name);
    std::get<27>(row) = NONE;
    std::get<31>(row) = globalId;
    std::get<33>(row) = NONE;
    characterId = Insert(*PlayersTable, transaction, std::move(row));
    if (characterId == 0)
        return false;

    DatabaseLayouts::SpaceShips::RowTuple ship{};
    std::get<0>(ship) = characterId;
    std::get<2>(ship) = shipType;
    std::get<3>(ship) = startSector;
    std::get<4>(ship) = startPlanet;
    std::get<6>(ship) = SpaceObject::INVALID_ID.x;
    std::get<7>(ship) = SpaceObject::INVALID_ID.z;
    std::get<10>(ship) = orbit.GetSector();
    std::get<11>(ship) = orbit.GetPositionInSector();
    std::get<12>(ship) = rotation;
    std::get<15>(ship) = request->m_ShipName;
    std::get<18>(ship) = NONE;
    shipId = Insert(*SpaceShipTable, transaction, std::move(ship));
    if (auto* stored = PlayersTable->GetRow(characterId))
        std::get<4>(stored->Change()) = shipId + ShipIdOffset;

    Player_t::CreateInventory(transaction, characterId);
    return true;
}

bool Database::CreateCharacterOfSpecies(DatabaseWriteTransaction& transaction, NetworkPacketCreateCharacter* request,
                                        PlayableSpecies const& species, VECTOR3<double, double, double> const& position,
                                        unsigned long shipType, unsigned long appearance1, unsigned long appearance2,
                                        unsigned long& characterId, unsigned long& shipId)
{
    if (!request)
        return false;
    VECTOR3<long, long, long> sector(0, 0, 0);
    unsigned long planet = 0;
    if (!Universe::GetStartPlanet(sector, planet, species))
    {
        Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                      "Character creation refused: no start planet for species " + std::to_string(species.m_ID) +
                          " (none of its start planet types occurs on a planet of level 1 near the origin).");
        return false;
    }
    return CreateCharacter(transaction, request, position, sector, planet, shipType, appearance1, appearance2,
                           characterId, shipId);
}

void Database::SendCreatedCharacter(NetworkPacketCreateCharacter* request, unsigned long characterId)
{
    if (!request)
        return;
    SharedPointer<Player_t> const player = request->GetClient();
    if (!player)
        return;
    SelectionEntry entry;
    entry.CharacterID = characterId;
    entry.Name = EntryText(request->m_Name, EntryNameUnits);
    entry.SpeciesID = request->m_SpeciesID;
    entry.StateByte = 1;
    entry.Flags = EntryPreselected;
    Player_t::InitializeCreatedCharacter(entry.Equipment);
    entry.AppearanceA = request->m_AppearanceA;
    entry.AppearanceB = request->m_AppearanceB;
    SendEntries(player, {entry});
    NetworkClass::SendError(player, CodeCreated, ENetworkPriority_2);
}

void Database::LoadPlayerSelection(unsigned long account, SharedPointer<Player_t> const& player)
{
    if (!player)
        return;
    std::vector<SelectionEntry> entries;
    {
        DatabaseTransaction transaction;
        if (Join(transaction, PlayersTable))
        {
            bool const gameMaster = IsGameMaster(player->m_AccountType);
            auto rows = gameMaster ? SelectAll(*PlayersTable) : Select<0>(*PlayersTable, static_cast<uint64_t>(account));
            if (rows.size() > MaxSelectionEntries)
                rows.resize(MaxSelectionEntries);
            std::size_t preselected = rows.size();
            for (std::size_t i = 0; i < rows.size(); ++i)
                if (std::get<0>(rows[i]->Columns) == account &&
                    (preselected == rows.size() || std::get<18>(rows[i]->Columns) > std::get<18>(rows[preselected]->Columns)))
                    preselected = i;
            bool const items = Join(transaction, InventoryItemTable);
            entries.reserve(rows.size());
            for (std::size_t i = 0; i < rows.size(); ++i)
            {
                auto const& c = rows[i]->Columns;
                SelectionEntry& entry = entries.emplace_back();
                entry.CharacterID = rows[i]->Id;
                entry.Name = EntryText(std::get<25>(c).GetString(), EntryNameUnits);
                entry.ValueC = std::get<15>(c);
                entry.SecondName = EntryText(std::get<14>(c), EntryTextUnits);
                entry.SpeciesID = std::get<8>(c);
                entry.StateByte = std::get<6>(c);
                bool const ownAccount = std::get<0>(c) == account;
                entry.Flags = static_cast<uint8_t>((i == preselected ? EntryPreselected : 0) |
                                                   (std::get<9>(c) == 0 ? EntryDead : 0) |
                                                   (ownAccount ? 0 : EntryOtherAccount));
                if (items)
                    for (uint8_t slot = 0; slot < entry.Equipment.size(); ++slot)
                        for (auto const* item : Select<0, 1, 2>(*InventoryItemTable, static_cast<uint64_t>(rows[i]->Id),
                                                               Player_t::Inventory_t::EquipmentBag, slot))
                            entry.Equipment[slot] = std::get<3>(item->Columns);
                entry.ColoursA = {std::get<12>(c).x, std::get<12>(c).y, std::get<12>(c).z};
                entry.ColoursB = {std::get<13>(c).x, std::get<13>(c).y, std::get<13>(c).z};
                entry.AppearanceA = std::get<16>(c);
                entry.AppearanceB = std::get<17>(c);
                if (ownAccount)
                    player->m_AccountPlayTimes[rows[i]->Id] = std::get<26>(c);
            }
        }
    }
    if (!entries.empty())
        SendEntries(player, entries);
    NetworkClass::SendError(player, CodeListComplete, ENetworkPriority_2);
}
