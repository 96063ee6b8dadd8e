// The entity classes: kinds, types and lock stripes, the random draws, operation guards and
// attached packets.
#include "character_fixture.h"

using namespace CharacterTest;

namespace
{
class CharacterClassesTest : public CharacterTestBase
{
};
} // namespace

TEST_F(CharacterClassesTest, KindsTypesAndDefaultMutexes)
{
    TestPlayer p5 = MakePlayer(1005);
    TestPlayer p6 = MakePlayer(1006);
    SharedPointer<NPC_t> npc = MakeNPC(0x8000000000000085ull);
    SharedPointer<NPC_t> follower = MakeNPC(3);
    follower->SetMaster(p5.Player);
    PlainEntity planet(9), other(300);

    auto index = [](SharedMutex* m) { return static_cast<size_t>(m - &Entity::Mutexes[0]); };
    struct Row
    {
        Entity const* entity;
        EBuffCauser kind;
        int type; // -1: no character
        size_t mutex;
    };
    uint64_t const c5 = p5.Player->m_ClientID, c6 = p6.Player->m_ClientID;
    Row const rows[] = {
        {p5.Player.Get(), EBuffCauser_Player, ECharacterType_Player, 128 + (c5 & 127)},
        {p6.Player.Get(), EBuffCauser_Player, ECharacterType_Player, 128 + (c6 & 127)},
        {npc.Get(), EBuffCauser_NPC, ECharacterType_NPC, 256 + 5},       // top bit set: still id & 127
        {follower.Get(), EBuffCauser_NPC, ECharacterType_NPC, 128 + (c5 & 127)}, // the master's stripe
        {&planet, EBuffCauser_Other, -1, 640},
        {&other, EBuffCauser_Other, -1, 640}, // vehicles and space objects share entry 640
    };
    for (Row const& row : rows)
    {
        EXPECT_EQ(row.entity->GetEntityType(), row.kind);
        EXPECT_EQ(index(row.entity->GetDefaultMutex()), row.mutex);
        if (auto const* character = dynamic_cast<CharacterBase const*>(row.entity))
        {
            EXPECT_EQ(static_cast<int>(character->GetType()), row.type);
        }
    }
    EXPECT_EQ(Entity::Mutexes.size(), 641u);
    EXPECT_EQ(index(p5.Player->GetEditMutex(Player_t::EPlayerMutex_JobQueue)), c5 & 127);
    EXPECT_EQ(follower->GetMasterOrSelf(), p5.Player.Get());
    EXPECT_TRUE(p5.Player->CountAsPlayerForBuffDuration());
    EXPECT_FALSE(npc->CountAsPlayerForBuffDuration());
    // A follower and its master locked together take one stripe twice.
    MULTILOCK both({follower->GetDefaultMutex(), p5.Player->GetDefaultMutex()}, INFINITE);
    EXPECT_TRUE(both.IsHeld());
}

TEST_F(CharacterClassesTest, DefaultsOfTheInterface)
{
    TestPlayer p = MakePlayer(1010);
    EXPECT_EQ(p.Player->GetInteractedModelPosition(), CharacterBase::INVALID_INTERACTED_MODEL_POSITION);
    // A player keeps the model it uses.
    EXPECT_TRUE(p.Player->SetInteractingWithObject({1, 2, 3, 0}, 1));
    EXPECT_EQ(p.Player->GetInteractedModelSpot(), 1);
    EXPECT_TRUE(p.Player->IsInteractingWithObject());
    p.Player->SetNotInteractingWithObject();
    EXPECT_EQ(p.Player->GetInteractedModelSpot(), 0);
    EXPECT_TRUE(std::isnan(p.Player->GetCurrentCast(TIME()).Progress));
    EXPECT_TRUE(p.Player->IsOnline());
    p.Player->m_ConnectionState = Player_t::ECS_Disconnected;
    EXPECT_FALSE(p.Player->IsOnline());

    // "doNotAttack" counts while the buff is in the map, even with its stacks run out.
    EXPECT_FALSE(p.Player->GetAIDoNotAttack());
    SharedPointer<Buff> calm = MakeBuff(1, Buff::EBuffType_Stackable, 1000);
    calm->m_DoNotAttack = true;
    SharedPointer<CharacterBuff> buff = Buff::CreateBuff(p.Player, SharedPointer<Entity>(), calm, TIME(0), 0, 1, 0, NO_QUEST_ID, 1);
    Entity::AddBuff(p.Player, Entity::INVALID_BUFF_CAUSER_ID, buff);
    EXPECT_EQ(buff->GetNumStacks(TIME::FromMs(5000)), 0u);
    EXPECT_TRUE(p.Player->GetAIDoNotAttack());
    EXPECT_FALSE(p.Player->GetAIDoNotHeal());
}

namespace
{
// Undoes x ^= x << s (left) or x ^= x >> s.
uint64_t UndoXorShift(uint64_t y, int s, bool left)
{
    uint64_t x = y;
    for (int i = 0; i < 64 / s + 1; ++i)
        x = y ^ (left ? x << s : x >> s);
    return x;
}
} // namespace

TEST(RandomTest, DrawsStayBelowOneAndSeedsAreReproducible)
{
    // The state whose next step is all ones converts to exactly 2^64.
    uint64_t state = UndoXorShift(UndoXorShift(UndoXorShift(~0ull, 17, true), 7, false), 13, true);
    XOrShift_RNG_64 rng;
    rng.SetState(state);
    EXPECT_EQ(rng.GetDouble(), 0.9999999999999999);
    EXPECT_EQ(rng.GetState(), ~0ull);

    XOrShift_RNG_64 zero(0), one(1);
    for (int i = 0; i < 100; ++i)
    {
        double const d = zero.GetDouble();
        EXPECT_GE(d, 0.0);
        EXPECT_LT(d, 1.0);
        EXPECT_EQ(d, one.GetDouble()); // a seed of 0 behaves as 1
    }
}

TEST_F(CharacterClassesTest, OperationGuardsCountOnce)
{
    SharedPointer<NPC_t> npc = MakeNPC(40);
    SharedPointer<Character_t> c = npc;
    {
        CharacterOperation_t first = Character_t::BeginOperation(c);
        EXPECT_EQ(npc->m_OperationCounter.load(), 1);
        CharacterOperation_t second(std::move(first));
        CharacterOperation_t third;
        third = std::move(second);
        EXPECT_EQ(npc->m_OperationCounter.load(), 1);
        EXPECT_FALSE(first.GetCharacter());
        EXPECT_FALSE(second.GetCharacter());
    }
    EXPECT_EQ(npc->m_OperationCounter.load(), 0);

    // Move-assigning onto a guard that holds C ends C's operation.
    SharedPointer<NPC_t> other = MakeNPC(41);
    CharacterOperation_t onC = Character_t::BeginOperation(c);
    CharacterOperation_t onOther = Character_t::BeginOperation(SharedPointer<Character_t>(other));
    onC = std::move(onOther);
    EXPECT_EQ(npc->m_OperationCounter.load(), 0);
    EXPECT_EQ(other->m_OperationCounter.load(), 1);
}

TEST_F(CharacterClassesTest, AttachedPacketsReachViewersAndReplayInOrderUntilEvasion)
{
    TestPlayer viewer = MakePlayer(2001);
    TestPlayer late = MakePlayer(2002);
    SharedPointer<NPC_t> npc = MakeNPC(50);
    npc->m_Viewers.push_back(viewer.Player);
    auto event = [](uint32_t id) {
        SharedPointer<NetworkPacketEventSend> packet = MakeShared(new NetworkPacketEventSend(SharedPointer<Player_t>(), 1, ~0u));
        packet->m_Element = id;
        packet->Write();
        return SharedPointer<NetworkPacket>(packet);
    };
    {
        LOCK lock(*npc->GetDefaultMutex());
        Entity::AttachNetworkPacket(event(11), npc);
        Entity::AttachNetworkPacket(event(12), npc);
    }
    EXPECT_TRUE(viewer.TakeSent().empty()); // delivery is a job, after the caller's lock
    EXPECT_EQ(RunQueuedJobs(), 2);
    std::vector<Sent_t> now = viewer.TakeSent();
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0].Priority, 2u);
    EXPECT_EQ(LoadBig32(now[0].Payload, 0), 11u);

    npc->SendNpcInfo(late.Player);
    std::vector<Sent_t> replay = late.TakeSent();
    ASSERT_EQ(replay.size(), 2u);
    EXPECT_EQ(replay[0].Priority, 3u);
    EXPECT_EQ(LoadBig32(replay[0].Payload, 0), 11u);
    EXPECT_EQ(LoadBig32(replay[1].Payload, 0), 12u);

    // An entity without an audience only keeps the packet for replay.
    SharedPointer<PlainEntity> vehicle = MakeShared(new PlainEntity(7));
    Entity::AttachNetworkPacket(event(13), vehicle);
    RunQueuedJobs();
    vehicle->ReplayAttachedPackets(late.Player);
    EXPECT_EQ(late.TakeSent().size(), 1u);

    {
        LOCK lock(*npc->GetDefaultMutex());
        NPC_t::ClearOnEvade(npc);
    }
    npc->SendNpcInfo(late.Player);
    EXPECT_TRUE(late.TakeSent().empty());
}
