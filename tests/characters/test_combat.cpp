// Combat state, followers, movement rows and the quest-area limit.
#include "character_fixture.h"
#include "content/items.h"
#include "content/achievement.h"
#include "quests/quest.h"
#include "terrain/flat_terrain.h"

using namespace CharacterTest;

namespace
{
// The same kind of terrain at another address.
class OtherFlatTerrain : public FlatTerrain
{
public:
    OtherFlatTerrain() { m_ObjectID = 8; }
};

class CombatTest : public CharacterTestBase
{
protected:
    void TearDown() override
    {
        Achievement::EventObserver = nullptr;
        CharacterTestBase::TearDown();
    }
    // Event numbers (type 25) and character events (type 43: kind, id) sent to a player.
    static std::vector<std::string> Events(TestPlayer& p)
    {
        std::vector<std::string> out;
        for (Sent_t const& s : p.TakeSent())
        {
            if (s.Type == 25)
                out.push_back(std::to_string(LoadBig32(s.Payload, 0)));
            else if (s.Type == 43)
                out.push_back("23:" + std::to_string(LoadBig64(s.Payload, 1)));
            else
                out.push_back("type " + std::to_string(s.Type));
        }
        return out;
    }
    using V = std::vector<std::string>;
};
} // namespace

TEST_F(CombatTest, RecordingRelationsSendsTheFirstEvents)
{
    TestPlayer a = MakePlayer(4001, 1), b = MakePlayer(4002, 2), c = MakePlayer(4003, 3);
    CharacterBase::AddInCombatWith(a.Player, b.Player);
    EXPECT_EQ(Events(a), V{"700"});
    EXPECT_EQ(Events(b), V{"700"});
    CharacterBase::AddInCombatWith(a.Player, b.Player);
    EXPECT_EQ(Events(a), V{});
    CharacterBase::AddInCombatWith(c.Player, a.Player);
    EXPECT_EQ(Events(a), V{}); // its map now holds two
    EXPECT_EQ(Events(c), V{"700"});
    EXPECT_EQ(a.Player->m_InCombatWith.size(), 2u);

    // NPC and player: character event 23 once; the NPC's entry carries the pending events.
    TestPlayer p = MakePlayer(4004);
    Achievement::EventInfo_t pending;
    pending.m_AchievementID = 5;
    p.Player->m_AchievementEventsOnNpcCombat[12] = {pending};
    SharedPointer<NPC_t> wolf = MakeNPC(70);
    wolf->m_SpeciesID = 12;
    CharacterBase::AddInCombatWith(wolf, p.Player);
    EXPECT_EQ(Events(p), V{"23:70"});
    ASSERT_EQ(wolf->m_InCombatWith.at(p.Player.Get()).Events.size(), 1u);
    EXPECT_EQ(wolf->m_InCombatWith.at(p.Player.Get()).Events[0].m_AchievementID, 5u);
    CharacterBase::AddInCombatWith(p.Player, wolf);
    EXPECT_EQ(Events(p), V{});

    // Friendly players: allies; the one already fighting exactly one enemy gets 700.
    TestPlayer f1 = MakePlayer(4005, 9), f2 = MakePlayer(4006, 9);
    CharacterBase::AddInCombatWith(f2.Player, wolf);
    Events(f2);
    CharacterBase::AddInCombatWith(f1.Player, f2.Player);
    EXPECT_EQ(Events(f2), V{"700"});
    EXPECT_EQ(Events(f1), V{});
    EXPECT_EQ(f1.Player->m_AlliesInCombat.count(f2.Player.Get()), 1u);
}

TEST_F(CombatTest, WillStartCombat)
{
    TestPlayer a = MakePlayer(4010, 1), b = MakePlayer(4011, 1), enemy = MakePlayer(4012, 2);
    SharedPointer<NPC_t> wolf = MakeNPC(71);
    SharedPointer<Party> party = MakeShared(new Party(5));
    EXPECT_TRUE(CharacterBase::WillStartCombat(a.Player, enemy.Player));
    EXPECT_FALSE(CharacterBase::WillStartCombat(a.Player, b.Player)); // friendly, target fights nobody
    CharacterBase::AddInCombatWith(b.Player, wolf);
    EXPECT_TRUE(CharacterBase::WillStartCombat(a.Player, b.Player)); // joins b's fight
    a.Player->m_Party = b.Player->m_Party = party;
    EXPECT_FALSE(CharacterBase::WillStartCombat(a.Player, b.Player)); // same party
    enemy.Player->m_GameMode = 1;
    EXPECT_FALSE(CharacterBase::WillStartCombat(a.Player, enemy.Player)); // flag not set
    wolf->SetMaster(a.Player);
    EXPECT_FALSE(CharacterBase::WillStartCombat(a.Player, wolf)); // own follower
}

TEST_F(CombatTest, EndingRelationsRemovesCombatBuffs)
{
    TestPlayer p = MakePlayer(4020, 1), e1 = MakePlayer(4021, 2), e2 = MakePlayer(4022, 3);
    SharedPointer<Buff> frenzy = MakeBuff(130), focus = MakeBuff(131), lasting = MakeBuff(132);
    frenzy->m_LimitToCombat = true;                     // no causer: goes when the last fight ends
    focus->m_LimitToCombat = focus->m_DistinctCausers = true; // caused by e1: goes with e1
    Buff::Register(frenzy);
    Buff::Register(focus);
    auto apply = [&](SharedPointer<Entity> const& causer, SharedPointer<Buff const> const& d) {
        Entity::AddBuff(p.Player, causer, Buff::CreateBuff(p.Player, causer, d, TIME(0), 0, 1, 0, NO_QUEST_ID, 1));
    };
    apply(e1.Player, frenzy);
    apply(e1.Player, focus);
    apply(e2.Player, focus);
    apply(e1.Player, lasting);
    CharacterBase::AddInCombatWith(p.Player, e1.Player);
    CharacterBase::AddInCombatWith(p.Player, e2.Player);
    Events(p);

    CharacterBase::EndCombatWith(p.Player, e1.Player);
    EXPECT_EQ(Events(p), V{}); // still fighting e2
    EXPECT_FALSE(p.Player->GetBuff({EBuffCauser_Player, 4021}, 131));
    EXPECT_TRUE(p.Player->GetBuff({EBuffCauser_Player, 4022}, 131));
    EXPECT_TRUE(p.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 130));
    EXPECT_EQ(RunQueuedJobs(), 2);
    EXPECT_EQ(Events(p), V{"type 76"}); // the removal of e1's focus

    CharacterBase::EndCombatWith(e2.Player, p.Player);
    EXPECT_EQ(Events(p), V{"701"});
    EXPECT_FALSE(p.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 130));
    EXPECT_TRUE(p.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 132));
    RunQueuedJobs();
    EXPECT_EQ(Events(p), (V{"type 76", "type 76"}));
    CharacterBase::EndCombatWith(e2.Player, p.Player); // no relation: no 701
    RunQueuedJobs();
    EXPECT_EQ(Events(p), V{});

    // A dead character loses what does not persist through death, without removal packets.
    SharedPointer<Buff> soul = MakeBuff(133);
    soul->m_PersistsThroughDeath = true;
    apply(e1.Player, soul);
    CharacterBase::AddInCombatWith(p.Player, e1.Player);
    Events(p);
    p.Player->m_Stats->m_Health = 0;
    CharacterBase::EndCombatWith(p.Player, e1.Player);
    EXPECT_FALSE(p.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 132));
    EXPECT_TRUE(p.Player->GetBuff(Entity::INVALID_BUFF_CAUSER_ID, 133));
    RunQueuedJobs();
    EXPECT_EQ(Events(p), V{"701"});
}

TEST_F(CombatTest, ReplaceAndDefeatReachAchievements)
{
    TestPlayer p = MakePlayer(4030, 1);
    SharedPointer<NPC_t> npc = MakeNPC(72);
    SharedPointer<Buff> enraged = MakeBuff(134);
    enraged->m_LimitToCombat = enraged->m_DistinctCausers = true;
    Entity::AddBuff(npc, p.Player, Buff::CreateBuff(npc, p.Player, enraged, TIME(0), 0, 1, 0, NO_QUEST_ID, 1));
    CharacterBase::AddInCombatWith(*npc, p.Player);

    std::vector<std::string> seen;
    Achievement::EventObserver = [&](std::string const& name) { seen.push_back(name); };
    npc->m_InCombatWith.at(p.Player.Get()).DefeatNPC(12);
    npc->m_InCombatWith.at(p.Player.Get()).OnEvent("HitByAbility:Bite");
    EXPECT_EQ(seen, (V{"DefeatNPC:12", "HitByAbility:Bite"}));

    npc->ReplaceInCombatWith({});
    EXPECT_TRUE(npc->m_InCombatWith.empty());
    EXPECT_FALSE(npc->GetBuff({EBuffCauser_Player, 4030}, 134));
    EXPECT_EQ(RunQueuedJobs(), 0); // nothing is sent
}

TEST_F(CombatTest, AlliesFarAwayOrElsewhereAreDropped)
{
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    SharedPointer<Terrain> elsewhere = MakeShared<Terrain>(new OtherFlatTerrain());
    TestPlayer self = MakePlayer(4040, 1);
    self.Player->m_Position->m_Terrain = terrain;
    struct Case
    {
        double distance;
        SharedPointer<Terrain> terrain;
        uint64_t instance;
        bool removed;
        bool stays;
    };
    std::vector<Case> const cases = {
        {50.0, terrain, ~0ull, false, true},  {50.5, terrain, ~0ull, false, false}, {1.0, elsewhere, ~0ull, false, false},
        {1.0, terrain, 7, false, false},      {1.0, terrain, ~0ull, true, false},
    };
    std::vector<TestPlayer> allies;
    for (size_t i = 0; i < cases.size(); ++i)
    {
        allies.push_back(MakePlayer(4050 + i, 1));
        SharedPointer<Player_t> const& ally = allies.back().Player;
        ally->m_Position->m_Terrain = cases[i].terrain;
        ally->m_Position->m_Position = {cases[i].distance, 0.0, 0.0};
        ally->m_Position->m_InstanceID = cases[i].instance;
        if (cases[i].removed)
            ally->m_ConnectionState = Player_t::ECS_Disconnected;
        CharacterBase::AddInCombatWith(self.Player, ally);
    }
    LOCK lock(*self.Player->GetDefaultMutex());
    CharacterBase::UpdateAlliesInCombat(self.Player, lock);
    EXPECT_FALSE(lock.IsHeld());
    for (size_t i = 0; i < cases.size(); ++i)
        EXPECT_EQ(self.Player->m_AlliesInCombat.count(allies[i].Player.Get()) == 1, cases[i].stays) << i;
    RunQueuedJobs();
}

TEST_F(CombatTest, FollowersAreEvictedSmallestFirst)
{
    TestPlayer owner = MakePlayer(4060);
    owner.Player->m_FollowerLimits = {{"pets", 2}, {"guards", 1}};
    std::vector<SharedPointer<NPC_t>> npcs;
    for (unsigned long id : {3ul, 5ul, 7ul, 9ul})
    {
        npcs.push_back(MakeNPC(id));
        npcs.back()->SetMaster(owner.Player);
    }
    owner.Player->AddFollower(5, {"pets"});
    owner.Player->AddFollower(9, {"pets"});
    owner.Player->AddFollower(7, {"pets"});
    EXPECT_EQ(owner.Player->m_Followers["pets"], (std::set<uint64_t>{7, 9}));
    EXPECT_FALSE(NPC_t::GetNpcByID(5));
    owner.Player->AddFollower(3, {"pets"});
    EXPECT_EQ(owner.Player->m_Followers["pets"], (std::set<uint64_t>{7, 9}));
    EXPECT_FALSE(NPC_t::GetNpcByID(3)); // the newcomer itself was the smallest

    // Two categories, only the second full: the evicted NPC leaves both.
    owner.Player->m_Followers["guards"] = {9};
    owner.Player->m_Followers["pets"] = {9};
    NPC_t::AddToIdMap(npcs[3]);
    owner.Player->AddFollower(7, {"pets", "guards"});
    EXPECT_EQ(owner.Player->m_Followers["pets"], (std::set<uint64_t>{9}));
    EXPECT_EQ(owner.Player->m_Followers["guards"], (std::set<uint64_t>{9}));

    owner.Player->m_FollowerLimits["pets"] = 0;
    owner.Player->CheckFollowerCount();
    EXPECT_TRUE(owner.Player->m_Followers["pets"].empty());
    EXPECT_TRUE(owner.Player->m_Followers["guards"].empty());

    owner.Player->m_FollowerLimits = {{"a", 4}, {"b", 3}, {"c", 1}};
    EXPECT_EQ(owner.Player->GetAvailableFollowerCount("a"), 4u);
    EXPECT_EQ(owner.Player->m_Followers.count("a"), 1u);
    EXPECT_EQ(owner.Player->GetAvailableFollowerCount(std::vector<std::string>{"a", "c", "b"}), 1u);
    EXPECT_EQ(owner.Player->GetAvailableFollowerCount(std::vector<std::string>{"a", "full"}), 0u);
    EXPECT_EQ(owner.Player->GetAvailableFollowerCount(std::vector<std::string>{}), ~0ull);
}

TEST_F(CombatTest, MovementRows)
{
    TestPlayer p = MakePlayer(4070);
    // The ground types as the item data registers them: the plain ground first.
    for (char const* name : {"", "air", "liquid", "ladder", "ice", "snow", "sand"})
        ItemManager::AddGroundType(name);
    ASSERT_EQ(ItemManager::GroundTypes.at("snow"), 5u);
    auto const table = CharacterBase::GetMaxSpeedAndAccelerationData(p.Player, TIME(0));
    auto row = [&](size_t g) { return CharacterBase::GetMaxAccelerationAndSpeed(g, 6.0, 4.0, table); };
    using R = std::pair<double, double>;
    EXPECT_EQ(row(0), R(40.0, 6.0));   // ordinary ground
    EXPECT_EQ(row(1), R(2.5, 4.0));    // air
    EXPECT_EQ(row(2), R(5.0, 3.75));   // liquid
    EXPECT_EQ(row(4), R(5.0, 6.0));    // ice: only the acceleration
    EXPECT_EQ(row(5), R(40.0, 4.5));   // snow
    EXPECT_EQ(row(table.size()), R(40.0, 6.0));
    EXPECT_EQ(CharacterBase::GetMaxAccelerationAndSpeed(0, 0.0, 0.0, {}), R(40.0, 0.0));

    SharedPointer<Buff> swift = MakeBuff(140);
    swift->m_Modifiers["Movement.GroundType.Snow.SpeedFactor"] = {Entity::MODIFIER_IS_PERCENT, 100.0f};
    Entity::AddBuff(p.Player, Entity::INVALID_BUFF_CAUSER_ID,
                    Buff::CreateBuff(p.Player, SharedPointer<Entity>(), swift, TIME(0), 0, 1, 0, NO_QUEST_ID, 1));
    auto const modified = CharacterBase::GetMaxSpeedAndAccelerationData(p.Player, TIME(0));
    EXPECT_EQ(CharacterBase::GetMaxAccelerationAndSpeed(5, 6.0, 4.0, modified), R(40.0, 9.0));
}

TEST_F(CombatTest, QuestAreaBounds)
{
    SharedPointer<NPC_t> npc = MakeNPC(80);
    EXPECT_TRUE(CharacterBase::CheckLimitToQuestArea(npc, TIME(0))); // no limit, no terrain
    npc->m_LimitToQuestAreas[900] = {{0, VECTOR2<uint16_t, uint16_t>(2, 1)}, {7, VECTOR2<uint16_t, uint16_t>(0, 0)}};
    EXPECT_FALSE(CharacterBase::CheckLimitToQuestArea(npc, TIME(0))); // no terrain
    SharedPointer<Terrain> terrain = MakeShared<Terrain>(new FlatTerrain());
    npc->m_Terrain = terrain;
    npc->m_HalfWidths = {0.5, 0.75, 0.5}; // height ceil(1 x 0.75 x 4) = 3 blocks
    {
        GeneratedQuest quest;
        quest.m_ID = 900;
        GeneratedQuestObjectiveArea_t area;
        area.m_SectorX = 1, area.m_SectorY = -2, area.m_SectorZ = 3, area.m_ObjectID = 7;
        area.m_SizeX = 10, area.m_SizeY = 5, area.m_SizeZ = 10;
        quest.m_Objectives = {area, area, area};
        LOCK lock(Quest::QuestsMutex);
        Quest::GeneratedQuests[900] = quest;
    }
    struct Case
    {
        double x, y;
        bool inside;
    };
    // Positions are half blocks: block = trunc(2 x position).
    Case const cases[] = {{-1.0, 0, true},  {-1.5, 0, false}, {5.5, 0, true},  {6.0, 0, false}, {0, -2.0, true},
                          {0, -2.5, false}, {0, 2.5, true},   {0, 3.0, false}, {-0.3, 0, true}};
    for (Case const& c : cases)
    {
        npc->m_Position = {c.x, c.y, 1.0};
        EXPECT_EQ(CharacterBase::CheckLimitToQuestArea(npc, TIME(0)), c.inside) << c.x << " " << c.y;
    }
    {
        LOCK lock(Quest::QuestsMutex);
        Quest::GeneratedQuests.erase(900);
    }
    npc->m_Position = {1.0, 1.0, 1.0};
    EXPECT_FALSE(CharacterBase::CheckLimitToQuestArea(npc, TIME(0)));
}
