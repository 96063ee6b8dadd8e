// Shared set-up of the character tests: players with a client whose send queues the tests
// read, NPCs, buff definitions built in code, and a drain of the queued jobs.
#pragma once

#include <gtest/gtest.h>
#include <pugixml.hpp>

#include <cstring>
#include <vector>

#include "characters/character.h"
#include "characters/characterbuff.h"
#include "characters/npc.h"
#include "characters/party.h"
#include "characters/player.h"
#include "content/abilityloader.h"
#include "content/buffmanager.h"
#include "network/network.h"
#include "network/networkpackets.h"
#include "network/networkpackets_catalogue.h"
#include "scripting/luafunctions_common.h"
#include "server/jobmanager.h"
#include "server/tickevents.h"
#include "terrain/terrain.h"
#include "terrain/terraineffect.h"

namespace CharacterTest
{
// One packet taken from a client's send queues: its type, priority and payload.
struct Sent_t
{
    uint32_t Type;
    uint32_t Priority;
    std::vector<uint8_t> Payload;
};

inline std::vector<uint8_t> Payload(NetworkPacket& packet)
{
    uint64_t const total = packet.GetSendBufferSize(false);
    uint64_t const payload = packet.EnsurePayloadSize();
    unsigned char const* bytes = packet.GetSendBuffer(packet.m_Header.m_LocalID, false);
    return std::vector<uint8_t>(bytes + (total - payload), bytes + total);
}

struct TestPlayer
{
    SharedPointer<Client_t> Client;
    SharedPointer<Player_t> Player;

    // Everything queued for the client so far, most urgent priority first, then in order.
    std::vector<Sent_t> TakeSent()
    {
        std::vector<Sent_t> sent;
        LOCK lock(Client->m_SendMutex);
        for (uint32_t p = 0; p < Client->m_SendQueues.size(); ++p)
        {
            for (SharedPointer<SendList_t> const& item : Client->m_SendQueues[p])
                sent.push_back({static_cast<uint32_t>(item->m_Packet->GetType()), p, Payload(*item->m_Packet)});
            Client->m_SendQueues[p].clear();
        }
        Client->m_QueuedBytes = 0;
        return sent;
    }
    std::vector<uint32_t> TakeTypes()
    {
        std::vector<uint32_t> types;
        for (Sent_t const& s : TakeSent())
            types.push_back(s.Type);
        return types;
    }
};

// Characters made by a test; the fixture breaks their reference cycles (combat partners) and
// unregisters them at the end.
inline std::vector<SharedPointer<CharacterBase>>& MadeCharacters()
{
    static std::vector<SharedPointer<CharacterBase>> made;
    return made;
}

inline TestPlayer MakePlayer(unsigned long id, uint64_t faction = 1)
{
    TestPlayer t;
    t.Client = MakeShared(new Client_t());
    t.Player = NetworkClass::CreatePlayer(t.Client);
    t.Player->m_ConnectionState = Player_t::ECS_InWorld;
    t.Player->m_CharacterID = id;
    t.Player->m_GlobalID = {id, 0, 0, 0, 0, 0, 0, 0};
    t.Player->m_Appearance->m_FactionID = faction;
    t.Player->m_Level->m_Value = 1;
    t.Player->m_Stats->m_MaxHealth = t.Player->m_Stats->m_Health = 1000;
    {
        LOCK map(Player_t::MapMutex);
        Player_t::PlayerIDMap[id] = t.Player;
        Player_t::PlayerGlobalIDMap[t.Player->m_GlobalID] = t.Player;
    }
    MadeCharacters().push_back(t.Player);
    return t;
}

inline SharedPointer<NPC_t> MakeNPC(unsigned long id, uint32_t baseAttitude = 2)
{
    SharedPointer<NPC_t> npc = MakeShared(new NPC_t(id));
    npc->m_BaseAttitude = baseAttitude;
    NPC_t::AddToIdMap(npc);
    MadeCharacters().push_back(npc);
    return npc;
}

// A damage component read from its XML element, as the ability reader reads it.
inline std::unique_ptr<AbilityDamage> LoadComponent(std::string const& xml)
{
    pugi::xml_document document;
    EXPECT_TRUE(document.load_string(xml.c_str()));
    std::unique_ptr<AbilityDamage> component;
    AbilityLoader::LoadDamage(document.first_child(), component, "Test");
    EXPECT_TRUE(component) << xml;
    return component;
}

inline SharedPointer<Buff> MakeBuff(unsigned long id, Buff::EBuffType type = Buff::EBuffType_Stackable,
                                    uint32_t durationMs = 10000, uint32_t maxStacks = 10)
{
    SharedPointer<Buff> buff;
    if (type == Buff::EBuffType_Default)
        buff = MakeShared<Buff>(new DefaultBuff());
    else if (type == Buff::EBuffType_CumulativeDamage)
        buff = MakeShared<Buff>(new CumulativeDamageBuff());
    else
        buff = MakeShared<Buff>(new StackableBuff());
    buff->m_ID = id;
    buff->m_Name = "Buff" + std::to_string(id);
    buff->m_Duration = durationMs;
    buff->m_DurationPlayer = durationMs;
    buff->m_MaxStacks = maxStacks;
    return buff;
}

// Runs every queued job on this thread until none is left; returns how many ran.
inline int RunQueuedJobs()
{
    int count = 0;
    for (;;)
    {
        SharedPointer<QueueJob> job;
        {
            LOCK lock(JobManager::QueueMutex);
            for (auto& queue : JobManager::JobQueues)
                if (!queue.empty())
                {
                    job = std::move(queue.front());
                    queue.pop_front();
                    break;
                }
        }
        if (!job)
            return count;
        job->DoJob();
        ++count;
    }
}

inline uint64_t LoadBig64(std::vector<uint8_t> const& bytes, size_t at)
{
    uint64_t v = 0;
    for (size_t i = 0; i < 8; ++i)
        v = v << 8 | bytes[at + i];
    return v;
}
inline uint32_t LoadBig32(std::vector<uint8_t> const& bytes, size_t at)
{
    uint32_t v = 0;
    for (size_t i = 0; i < 4; ++i)
        v = v << 8 | bytes[at + i];
    return v;
}

// Clears the registries the tests fill.
class CharacterTestBase : public ::testing::Test
{
protected:
    void SetUp() override { Reset(); }
    void TearDown() override { Reset(); }
    static void Reset()
    {
        RunQueuedJobs();
        for (SharedPointer<CharacterBase> const& c : MadeCharacters())
        {
            LOCK lock(*c->GetDefaultMutex());
            c->m_InCombatWith.clear();
            c->m_AlliesInCombat.clear();
            c->Destruct(c->GetBuffs());
            c->GetBuffs().clear();
            if (Player_t* player = dynamic_cast<Player_t*>(c.Get()))
            {
                NetworkClass::ForgetPlayer(player);
                player->RemovePlayer();
            }
            if (NPC_t* npc = dynamic_cast<NPC_t*>(c.Get()))
                npc->RemoveFromIdMap();
        }
        MadeCharacters().clear();
        Buff::ClearRegistry();
        AbilityLoader::ClearRegistry();
        LuaPluginManager::ClearAbilityFunctions();
        LOCK lock(Entity::BuffUniqueMutex);
        Entity::BuffUniqueMap.clear();
    }
};

// A plain entity such as a space object: keeps every default of Entity.
class PlainEntity : public Entity
{
public:
    explicit PlainEntity(unsigned long id) : m_ID(id) {}
    BuffMap_t const& GetBuffs() const override { return m_Buffs; }
    BuffMap_t& GetBuffs() override { return m_Buffs; }
    unsigned long GetEntityID() const override { return m_ID; }
    BuffMap_t m_Buffs;
    unsigned long m_ID;
};
} // namespace CharacterTest
