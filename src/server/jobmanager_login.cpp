// Handlers of the road into the world: character creation (type 18) and character login and
// entry (type 16), with the login data a character gets once it is in.
#include <algorithm>
#include <cmath>
#include <optional>

#include "characters/chat.h"
#include "characters/player.h"
#include "characters/vehicles.h"
#include "common/logger.h"
#include "content/achievement.h"
#include "content/species.h"
#include "database/database.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "server/jobmanager.h"
#include "server/settings.h"
#include "server/system.h"
#include "terrain/terrain.h"
#include "universe/course.h"
#include "universe/sector.h"
#include "universe/spaceobject.h"
#include "universe/universe.h"

namespace
{
constexpr uint32_t CodeSpeciesRefused = 9;
constexpr uint32_t CodeEnteredWorld = 23;
constexpr uint8_t CharacterEventExperience = 34;
// Where a character is kept: aboard a ship, or at an object of its sector.
constexpr int32_t PlaceAboardShip = 1;
constexpr unsigned long ShipIdOffset = 1ul << 32;
// The login's spot search: underground allowed, the current position checked first, away from
// damaging blocks, the height kept.
constexpr unsigned short EntrySpawnFlags = 0xA5;
constexpr uint32_t MaxLoginAttempts = 3;
constexpr unsigned int LoginRetryDelayMs = 1000;

// World information flags.
constexpr uint16_t WorldFlagInVehicle = 1;
constexpr uint16_t WorldFlagVehicleFlying = 2;
constexpr uint16_t WorldFlagVehicleAtObject = 4;
constexpr uint16_t WorldFlagShipDrifting = 8;
constexpr uint16_t WorldFlagShuttleEverywhere = 128;
constexpr uint16_t WorldFlagForeignCharacter = 512;

// A reply to one request: error-code packets carry no packet id of their own.
void AnswerCode(SharedPointer<Player_t> const& player, uint32_t code, uint32_t requestPacketId)
{
    NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketErrorCode(
                                 NetworkPacketID(0xFFFFFFFFu, ~0ull), player, code, requestPacketId)),
                             ENetworkPriority_2);
}

PlayableSpecies const* FindPlayableSpecies(uint64_t id)
{
    auto const found = Species::IdMap.find(id);
    if (found == Species::IdMap.end() || !found->second)
        return nullptr;
    return dynamic_cast<PlayableSpecies const*>(found->second.Get());
}

// The ship a new character of the species starts with: its lowest start ship type id (0 when
// it has none) and the type when it is loaded.
std::pair<unsigned long, SharedPointer<SpaceShipType const>> StartShipType(PlayableSpecies const& species)
{
    if (species.m_ShipTypes.empty())
        return {0, SharedPointer<SpaceShipType const>()};
    unsigned long const id = *std::min_element(species.m_ShipTypes.begin(), species.m_ShipTypes.end());
    auto const found = SpaceShipType::Types.find(id);
    return {id, found == SpaceShipType::Types.end() ? SharedPointer<SpaceShipType const>() : found->second};
}

// The middle of the floor of the type's first character spot in name order (a block is half a
// unit); false when the type has none.
bool GetCharacterSpawnPosition(SpaceShipType const& type, VECTOR3<double, double, double>& position)
{
    for (auto const& [name, spot] : type.Spawnpoints)
    {
        if (spot.GetKind() != SpaceshipSpawnpoint_t::EKind_Spawn)
            continue;
        position = VECTOR3<double, double, double>(spot.Position.x * 0.5 + spot.Size.x * 0.25, spot.Position.y * 0.5,
                                                   spot.Position.z * 0.5 + spot.Size.z * 0.25);
        return true;
    }
    return false;
}

bool IsValidAddress(SpaceObject::Address_t const& address)
{
    return !(address == SpaceObject::INVALID_ID);
}
} // namespace

// ---- character creation ----

void NetworkPacketCreateCharacter::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player || GetType() != 18)
        return;
    PlayableSpecies const* const species = FindPlayableSpecies(m_SpeciesID);
    if (!species)
    {
        NetworkClass::SendError(player, CodeSpeciesRefused, ENetworkPriority_2);
        return;
    }
    VECTOR3<long, long, long> sector;
    unsigned long planet = 0;
    if (!Universe::GetStartPlanet(sector, planet, *species))
    {
        // Logged by the search; a character without a start planet would have no place at all.
        NetworkClass::SendError(player, CodeSpeciesRefused, ENetworkPriority_2);
        return;
    }
    auto const [shipTypeId, shipType] = StartShipType(*species);
    VECTOR3<double, double, double> spawn(0.0, 0.0, 0.0);
    if (shipType)
        GetCharacterSpawnPosition(*shipType, spawn);

    unsigned long characterId = 0;
    unsigned long shipId = 0;
    bool created = false;
    {
        DatabaseWriteTransaction transaction;
        created = Database::CreateCharacter(transaction, this, spawn, sector, planet, shipTypeId, m_AppearanceA,
                                            m_AppearanceB, characterId, shipId);
        if (created && !transaction.Commit())
        {
            Logger::Write(Logger::ERROR_LOG, LOGLEVEL_ERROR,
                          "The new character \"" + m_Name + "\" could not be written to the world database.");
            created = false;
        }
    }
    // The entry and code 5 go out once the rows are durable.
    if (created)
        Database::SendCreatedCharacter(this, characterId);
}

// ---- character login and entry ----

void NetworkPacketEnterWorld::DoNetworkJob()
{
    SharedPointer<Player_t> const player = GetClient();
    if (!player)
        return;
    if (Player_t::SendPacketToOtherServer(player, m_Self.GetShared()))
        return;
    if (m_CharacterID == ~0ull)
        return;
    LoginCharacter(player, m_CharacterID, std::array<unsigned long, 8>{}, m_Language, m_Header.m_PacketID,
                   m_RetryCount, nullptr);
}

bool LoginCharacter(SharedPointer<Player_t> const& player, unsigned long characterId,
                    std::array<unsigned long, 8> const& globalId, std::string const& language,
                    uint32_t requestPacketId, uint32_t& retryCount, std::function<void(bool)> const& callback)
{
    auto const tell = [&callback](bool success) {
        if (callback)
            callback(success);
    };
    LOCK lock(*player->GetDefaultMutex());
    player->m_Language = language;
    // The registration loads the character (its own locks); the player's stripe is not needed
    // for it and would stand before the offline edit mutex.
    lock.Unlock();
    uint32_t const answer = characterId == ~0ul ? Player_t::GetPlayerInfo(player, globalId)
                                                : Player_t::GetPlayerInfo(player, characterId);
    if (answer == Player_t::EAddPlayer_BeingRemoved)
    {
        // The other copy is on its way out: run the same request again a second later, at most
        // three attempts in all.
        QueueThreadMemory_t* const memory = QueueThreadMemory_t::Get();
        SharedPointer<QueueJob> const job = memory ? memory->CurrentJob : SharedPointer<QueueJob>();
        if (job && retryCount + 1 < MaxLoginAttempts)
        {
            ++retryCount;
            JobManager::AddNewJob(QUEUE_PRIORITY_1, job, LoginRetryDelayMs);
        }
        else
            AnswerCode(player, Player_t::EAddPlayer_AlreadyOnline, requestPacketId);
        tell(false);
        return false;
    }
    if (answer != Player_t::EAddPlayer_Success)
    {
        AnswerCode(player, answer, requestPacketId);
        tell(false);
        return false;
    }
    tell(true);

    // The character's stored ships (and its alliance's) are registered and placed before the
    // entry looks up the one it stands on.
    SpaceShip::LoadShips(player->m_CharacterID, ~0ul);
    // Then the vehicles the character owns (standing on those ships' decks, or in space).
    Vehicle::LoadVehicles(player->m_CharacterID);

    lock.Lock(INFINITE);
    Player_t& p = *player;
    Player_t::Position_t& place = *p.m_Position;
    double const universeTime = static_cast<double>(Universe::GetCurrentTimeMs());
    uint16_t flags = static_cast<uint16_t>((p.m_GameMode & 7) << 4);
    if (Settings::AllowShuttleOnAllPlanets)
        flags |= WorldFlagShuttleEverywhere;
    if (p.m_IsForeignCharacter)
        flags |= WorldFlagForeignCharacter;

    bool const aboardShip = place.m_PlaceKind == PlaceAboardShip || place.m_ObjectAddress.second >= ShipIdOffset;
    VECTOR3<long, long, long> const storedSector =
        aboardShip ? VECTOR3<long, long, long>(0, 0, 0) : VECTOR3<long, long, long>(place.m_ObjectAddress.first);
    VECTOR3<long, long, long> currentSector = storedSector;
    std::array<uint64_t, 3> positionInSector{};
    SpaceObject::Address_t orbited = SpaceObject::INVALID_ID;
    unsigned long shipType = ~0ul;
    SharedPointer<SpaceShip> ship;
    if (aboardShip)
    {
        ship = SpaceShip::Get(place.m_ObjectAddress.second, true);
        place.m_Ship = ship;
        if (ship)
        {
            shipType = ship->GetShipType();
            orbited = ship->GetTerrainAddress(universeTime);
            Course_t const* const course = ship->GetCourse();
            bool const flying = course && universeTime < course->m_EndTime;
            if (!flying && !IsValidAddress(orbited))
            {
                flags |= WorldFlagShipDrifting;
                UniversePositionHighPrecision_t const at = ship->GetPositionHighPrecision(universeTime);
                currentSector = at.GetSector();
                VECTOR3<unsigned long, unsigned long, unsigned long> const inSector = at.GetPositionInSector();
                positionInSector = {inSector.x, inSector.y, inSector.z};
            }
        }
    }
    else
        orbited = SpaceObject::Address_t(storedSector, place.m_ObjectAddress.second);

    // The character's vehicle when it is in the registry: in space the world information places
    // the character with it (and no terrain is entered); on a terrain the character sits where
    // the vehicle stands. A vehicle that is not found is kept as stored rather than taken for
    // destroyed.
    unsigned long const vehicleId = place.m_VehicleID;
    VECTOR3<float, float, float> movement = place.m_ActualMovement;
    bool inSpaceVehicle = false;
    if (SharedPointer<Vehicle> const vehicle = vehicleId != ~0ul ? Vehicle::GetVehicle(vehicleId) : SharedPointer<Vehicle>())
    {
        flags |= WorldFlagInVehicle;
        LOCK vehicleLock(*vehicle->GetMutex());
        if (vehicle->m_LocationKind == Vehicle::LOCATION_TERRAIN)
            place.m_Position = vehicle->m_TerrainPosition;
        else
        {
            inSpaceVehicle = true;
            movement = vehicle->m_Velocity;
            VECTOR3<unsigned long, unsigned long, unsigned long> const inSector = vehicle->m_Position.GetPositionInSector();
            positionInSector = {inSector.x, inSector.y, inSector.z};
            if (vehicle->m_LocationKind == Vehicle::LOCATION_SPACE)
            {
                flags |= WorldFlagVehicleFlying;
                orbited = SpaceObject::INVALID_ID;
                currentSector = vehicle->m_Position.GetSector();
            }
            else
            {
                // Placed at a space object: the position is in that object's frame.
                flags |= WorldFlagVehicleAtObject;
                orbited = vehicle->m_TerrainAddress;
                currentSector = vehicle->m_TerrainAddress.x;
            }
        }
    }

    Player_t::EnterLoadingScreen(player, true);
    // The welcome goes out when the client first leaves the loading screen after this login.
    p.m_HasEnteredWorld = 0;
    Player_t::UniverseAddPosition_t const inSpace = p.GetUniverseAddPosition();
    if (!std::isfinite(place.m_Position.x))
        place.m_Position = VECTOR3<double, double, double>(0.0, 0.0, 0.0);

    SharedPointer<NetworkPacketWorldInfo> const info =
        MakeShared(new NetworkPacketWorldInfo(NetworkPacketID(player, ~0ul), player, requestPacketId));
    info->m_LocationA = {storedSector.x, storedSector.y, storedSector.z};
    info->m_LocationB = {currentSector.x, currentSector.y, currentSector.z};
    info->m_ValuesA = {positionInSector[0], positionInSector[1], positionInSector[2], place.m_ObjectAddress.second,
                       orbited.z};
    info->m_LocationC = {orbited.x.x, orbited.x.y, orbited.x.z};
    info->m_ValueC = static_cast<uint64_t>(universeTime);
    info->m_Position = {place.m_Position.x, place.m_Position.y, place.m_Position.z};
    info->m_RotationA = {place.m_Rotation.x, place.m_Rotation.y, place.m_Rotation.z};
    info->m_RotationB = {movement.x, movement.y, movement.z};
    info->m_GameValue = flags;
    info->m_WorldSeed = Universe::Seed;
    info->m_ValuesD = {shipType, place.m_InstanceID};
    info->m_CharacterID = p.m_CharacterID;
    info->m_GlobalID = p.m_GlobalID;
    info->m_LinkPlayerNumber = p.m_LinkPlayerID;
    info->m_ClientSettings = p.m_ClientSettings;
    info->m_PoolIdentifier = System::ServerPoolPublicID;
    for (auto const& [id, server] : p.m_RememberedServers)
        info->m_NamedEntries.push_back({id, server.first, server.second});
    lock.Unlock();

    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(info), ENetworkPriority_2);
    if (SharedPointer<NetworkPacketSectorVersion> const& versions = Universe::GetSectorVersionPacket())
        NetworkClass::SendPacketToClient(SharedPointer<NetworkPacket>(versions), player, ENetworkPriority_2);
    Universe::SendSectorVersionInfoPackets(player);
    Planet::SendPlanetTypePackets(player);
    AnswerCode(player, CodeEnteredWorld, requestPacketId);

    lock.Lock(INFINITE);
    SendPlayerDataOnLogin(player);
    std::set<uint64_t> const phases = p.m_QuestData->m_CurrentPhases;
    uint64_t const instance = place.m_InstanceID;
    VECTOR3<double, double, double> const wanted = place.m_Position;
    VECTOR3<float, float, float> const rotation = place.m_Rotation;
    lock.Unlock();
    Player_t::AddToSaveQueue(player);
    if (inSpace.m_Present)
        Universe::AddPlayer(inSpace.m_Address, inSpace.m_Position, player);

    // The terrain: the ship's own, or the one of the object the character stands on.
    std::optional<guaranteed_execution> inUse;
    SharedPointer<Terrain> terrain;
    if (inSpaceVehicle)
        ; // a character in a vehicle in space stands on no terrain
    else if (ship)
    {
        terrain = ship->GetTerrain(inUse);
        // The terrain of what the ship orbits is made ready while the character is aboard.
        if (IsValidAddress(orbited))
            JobManager::AddNewJob(QUEUE_PRIORITY_3, MakeShared<QueueJob>(new QueueJobLambda([player, orbited]() {
                                      Player_t::AddCachedTerrain(player, orbited.x, orbited.z);
                                  })));
    }
    else if (!aboardShip)
    {
        SharedPointer<Sector> const sector = Universe::AddSector(storedSector);
        unsigned long const object = place.m_ObjectAddress.second;
        if (sector && object < sector->SpaceObjects.size())
            if (auto* const withTerrain = dynamic_cast<SpaceObjectWithTerrain*>(sector->SpaceObjects[object].Get()))
                terrain = withTerrain->GetTerrain(inUse);
    }
    VECTOR3<double, double, double> spot = wanted;
    if (terrain)
        spot = terrain
                   ->GetSpawnPoint(wanted, 0.0, 0.0, VECTOR2<double, double>(0.0, 0.0), EntrySpawnFlags, player,
                                   GetHighPrecisionTime(), phases, instance, {}, 0, VECTOR3<long, long, long>(1, 4, 1),
                                   VECTOR3<double, double, double>(0.21875, 0.9375, 0.21875),
                                   Terrain::GetSpawnPoint_DefaultLiquidCollisionBoxRadius,
                                   VECTOR3<double, double, double>(0.0, 0.0, 0.0))
                   .first;

    lock.Lock(INFINITE);
    place.m_Terrain = terrain;
    // The character's level counts for achievements at every entry.
    Player_t::SendAchievementChanges(player,
                                     Achievement::OnEvent("Character.Level", {}, p.m_AchievementData, 0.0,
                                                          std::string(), p.m_Level->m_Value),
                                     nullptr);
    if (terrain)
    {
        Player_t::VisitsTerrain(player, *terrain);
        place.m_Position = spot;
        SharedPointer<NetworkPacketPlayerMovement> const movement =
            MakeShared(new NetworkPacketPlayerMovement(NetworkPacketID(player, ~0ul), player, 0, requestPacketId));
        movement->m_Terrain = TerrainAddress_t(terrain->GetSector(), terrain->GetObjectID());
        movement->m_Position = {spot.x, spot.y, spot.z};
        movement->m_Rotation = {rotation.x, rotation.y, rotation.z};
        movement->m_MovementSequence = p.m_MovementSequence;
        movement->m_InstanceID = instance;
        NetworkClass::SendPacket(SharedPointer<NetworkPacket>(movement), ENetworkPriority_2);
    }
    int32_t adding = Player_t::ECS_AddingCharacter;
    p.m_ConnectionState.compare_exchange_strong(adding, Player_t::ECS_InWorld);
    lock.Unlock();
    if (terrain)
        Terrain::AddPlayerOnTerrain(terrain, player);
    Chat::AddPlayer(player);
    return true;
}

// ---- login data ----

void SendPlayerDataOnLogin(SharedPointer<Player_t> const& player)
{
    Player_t& p = *player;
    // The inventory: every occupied slot of the bags.
    Player_t::SendInventory(player);

    // Experience in the low half, rested experience in the high half.
    SharedPointer<NetworkPacketCharacterEvent> const experience =
        MakeShared(new NetworkPacketCharacterEvent(player, CharacterEventExperience, 1));
    experience->m_Element = uint64_t(p.m_Level->m_Experience) | (uint64_t(p.m_Level->m_RestedExperience) << 32);
    experience->Write();
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(experience), ENetworkPriority_2);

    // Quest records; progress-only records are not shown.
    constexpr uint64_t QuestStateProgressOnly = 9;
    for (auto const& [id, record] : p.m_QuestData->m_AcceptedQuests)
    {
        if ((record.m_State & 0xFF) == QuestStateProgressOnly)
            continue;
        SharedPointer<NetworkPacketQuestProgress> const progress =
            MakeShared(new NetworkPacketQuestProgress(NetworkPacketID(player, ~0ul), player));
        progress->m_Word1 = id.m_QuestID;
        progress->m_Word2 = id.m_ServerID;
        progress->m_State = record.m_State;
        progress->m_Progress = record.m_Progress;
        NetworkClass::SendPacket(SharedPointer<NetworkPacket>(progress), ENetworkPriority_2);
    }

    Player_t::Professions_t const& professions = *p.m_Professions;
    SharedPointer<NetworkPacketProfessionSkill> const skills = MakeShared(new NetworkPacketProfessionSkill(
        NetworkPacketID(player, ~0ul), player, static_cast<uint32_t>(professions.m_Skills.size())));
    skills->m_CharacterID = p.m_CharacterID;
    for (auto const& [profession, values] : professions.m_Skills)
    {
        skills->m_Element = {profession, values.first, values.second};
        skills->Write();
    }
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(skills), ENetworkPriority_2);

    SharedPointer<NetworkPacketRecipeLearned> const recipes = MakeShared(new NetworkPacketRecipeLearned(
        NetworkPacketID(player, ~0ul), player, static_cast<uint32_t>(professions.m_LearnedRecipes.size())));
    recipes->m_CharacterID = p.m_CharacterID;
    for (uint64_t const recipe : professions.m_LearnedRecipes)
    {
        recipes->m_Element = recipe;
        recipes->Write();
    }
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(recipes), ENetworkPriority_2);

    auto const& learned = p.m_AbilitiesAndTalents->m_LearnedAbilities;
    SharedPointer<NetworkPacketAbilityLearned> const abilities = MakeShared(
        new NetworkPacketAbilityLearned(NetworkPacketID(player, ~0ul), player, static_cast<uint32_t>(learned.size())));
    abilities->m_CharacterID = p.m_CharacterID;
    for (unsigned long const ability : learned)
    {
        abilities->m_Element = ability;
        abilities->Write();
    }
    NetworkClass::SendPacket(SharedPointer<NetworkPacket>(abilities), ENetworkPriority_2);

    {
        AtomicParts_t parts;
        if (SharedPointer<NetworkPacketBuff> const buffs = p.GetBuffPacketSelf(parts))
            NetworkClass::SendPacket(SharedPointer<NetworkPacket>(buffs), ENetworkPriority_2);
    }

    for (auto const& [name, amount] : p.m_Inventory->m_Currencies)
        NetworkClass::SendPacket(MakeShared<NetworkPacket>(new NetworkPacketCurrency(player, name, amount)),
                                 ENetworkPriority_2);
}
