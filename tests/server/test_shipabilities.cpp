// Abilities of a player's ship: the type-36 request with a ship target code, its refusals, the
// cooldown model, the scripts that may hide the cast, and the cast completion with its channels.
#include "characters/character_fixture.h"

#include "content/inventory.h"
#include "content/items.h"
#include "network/networkpackets_catalogue.h"
#include "universe/spaceobject.h"

using namespace CharacterTest;

namespace
{
constexpr unsigned long ShipAbilityID = 0x900000001ul; // plug-in 0x900000000
constexpr unsigned long ShipSelfAbilityID = 0x900000002ul;
constexpr unsigned long ShipModuleItemID = 0x1234ul;
constexpr uint32_t ShipRequestNumber = 0x00BEEF01u;
constexpr unsigned long ShipCasterID = 0x100000001ul;
constexpr unsigned long ShipTargetID = 0x100000002ul;
constexpr unsigned long ShipEmptyEntryID = 0x100000003ul;

std::vector<uint8_t> ShipUseAbilityPayload(uint64_t target, uint64_t ability, uint8_t code)
{
    std::vector<uint8_t> bytes;
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(target >> shift));
    for (int shift = 56; shift >= 0; shift -= 8)
        bytes.push_back(static_cast<uint8_t>(ability >> shift));
    bytes.push_back(code);
    return bytes;
}

class ShipAbilityTest : public CharacterTestBase
{
protected:
    void SetUp() override
    {
        CharacterTestBase::SetUp();
        pilot = MakePlayer(7101, 1);
        caster = MakeShip(ShipCasterID);
        target = MakeShip(ShipTargetID);
        pilot.Player->m_Position->m_Ship = caster;
        {
            LOCK lock(SpaceShip::RegistryMutex);
            SpaceShip::Registry[ShipCasterID] = caster;
            SpaceShip::Registry[ShipTargetID] = target;
            SpaceShip::Registry[ShipEmptyEntryID] = SharedPointer<SpaceShip>();
        }
        ability = RegisterShipAbility(ShipAbilityID, "Ion Lance", Ability::ETargetType_Friendly);
        self = RegisterShipAbility(ShipSelfAbilityID, "Hull Patch", Ability::ETargetType_Self);
        module = MakeShared(new ItemSpaceshipModule());
        module->m_Abilities.emplace_back(new ItemSpaceshipModule::AbilityInfo_t("Ion Lance"));
        module->m_Abilities.emplace_back(new ItemSpaceshipModule::AbilityInfo_t("Hull Patch"));
        Fit(std::vector<uint8_t>());
    }
    void TearDown() override
    {
        pilot.Player->m_Position->m_Ship.Reset();
        for (SharedPointer<SpaceShip> const& ship : {caster, target})
        {
            LOCK lock(*ship->GetDefaultMutex());
            ship->m_CastEvent.Reset();
            ship->m_ChannelEvents.clear();
        }
        {
            LOCK lock(SpaceShip::RegistryMutex);
            for (unsigned long id : {ShipCasterID, ShipTargetID, ShipEmptyEntryID})
                SpaceShip::Registry.erase(id);
        }
        CharacterTestBase::TearDown();
    }

    static SharedPointer<SpaceShip> MakeShip(unsigned long id)
    {
        using Vec3 = VECTOR3<double, double, double>;
        return MakeShared(new SpaceShip(id, 1, SpaceShip::EOwnerType_Player, UniversePositionHighPrecision_t(Vec3(0, 0, 0)),
                                        Vec3(0, 0, 1), Vec3(0, 1, 0), 100.0));
    }
    static SharedPointer<Ability> RegisterShipAbility(unsigned long id, std::string const& name, Ability::ETargetType type)
    {
        SharedPointer<Ability> made = MakeShared(new Ability());
        made->m_ID = id;
        made->m_Name = name;
        made->m_Kind = Ability::EKind_SpaceShip;
        made->m_TargetType = type;
        made->m_CastTime = 1500;
        made->m_Cooldown = 4000;
        AbilityLoader::Register(made);
        return made;
    }
    // The caster's one module, with these data bytes.
    void Fit(std::vector<uint8_t> const& data)
    {
        LOCK lock(*caster->GetDefaultMutex());
        caster->m_Modules.clear();
        caster->m_Modules["Weapon"].push_back(
            InventoryItem_t(ShipModuleItemID, data, 0, 1, SharedPointer<Item const>(module)));
    }
    // The request as a worker runs it.
    void Request(uint64_t targetId, uint64_t abilityId, uint8_t code)
    {
        std::vector<uint8_t> const payload = ShipUseAbilityPayload(targetId, abilityId, code);
        NetworkPacketHeader header;
        header.m_Type = 36;
        header.m_PayloadSize = payload.size();
        header.m_PacketID = ShipRequestNumber;
        header.Serialize(false, nullptr);
        SharedPointer<NetworkPacketUseAbility> packet = MakeShared(new NetworkPacketUseAbility(pilot.Player, header));
        std::memcpy(packet->GetReceivePacketBuffer(payload.size()), payload.data(), payload.size());
        packet->m_Self = SharedPointer<NetworkPacket>(packet);
        packet->DoJob();
        RunQueuedJobs();
    }
    TickEventCastAbilitySpaceShip* Cast() const
    {
        return dynamic_cast<TickEventCastAbilitySpaceShip*>(caster->m_CastEvent.Get());
    }
    void ResetShips()
    {
        for (SharedPointer<SpaceShip> const& ship : {caster, target})
        {
            LOCK lock(*ship->GetDefaultMutex());
            ship->m_CastEvent.Reset();
            ship->m_Cooldowns.clear();
            ship->SetHealth(1.0);
        }
        pilot.TakeSent();
    }

    TestPlayer pilot;
    SharedPointer<SpaceShip> caster;
    SharedPointer<SpaceShip> target;
    SharedPointer<Ability> ability;
    SharedPointer<Ability> self;
    SharedPointer<ItemSpaceshipModule> module;
};
} // namespace

TEST_F(ShipAbilityTest, ARequestStartsTheCastWithItsCooldownsAndAnnouncesIt)
{
    // Code 6: a ship ability (bits 10) from camera point 1.
    Request(ShipTargetID, ShipAbilityID, 6);
    TickEventCastAbilitySpaceShip* cast = Cast();
    ASSERT_NE(cast, nullptr);
    EXPECT_EQ(cast->GetType(), 1u);
    EXPECT_EQ(cast->m_CameraIndex, 1u);
    EXPECT_EQ(cast->m_Interval, 1500u);
    EXPECT_FALSE(cast->m_StartAtOnce);
    EXPECT_EQ(cast->m_TargetShip.GetShared().Get(), target.Get());

    std::vector<Sent_t> sent = pilot.TakeSent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].Type, 40u);
    EXPECT_EQ(sent[0].Priority, 0u);
    ASSERT_EQ(sent[0].Payload.size(), 37u);
    EXPECT_EQ(LoadBig64(sent[0].Payload, 0), ShipAbilityID);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 8), 1500u);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 12), 0u);
    EXPECT_EQ(LoadBig64(sent[0].Payload, 16), ShipCasterID);
    EXPECT_EQ(LoadBig64(sent[0].Payload, 24), ShipTargetID);
    EXPECT_EQ(LoadBig32(sent[0].Payload, 32), ShipRequestNumber);
    EXPECT_EQ(sent[0].Payload[36], SpaceShip::BeginCastFlags);

    // The global entry covers the cast and one second from the request; the ability's entry
    // runs its cooldown from the request too.
    auto const& global = caster->m_Cooldowns.at({SpaceShip::ECooldownType_Global, 0});
    auto const& own = caster->m_Cooldowns.at({SpaceShip::ECooldownType_Ability, ShipAbilityID});
    EXPECT_EQ(global.first - global.second, TIME::FromMs(500));
    EXPECT_EQ(own.second - global.second, TIME::FromMs(3000));

    // A second request while the cast runs is ignored.
    Request(ShipTargetID, ShipAbilityID, 2);
    EXPECT_EQ(Cast(), cast);
    EXPECT_TRUE(pilot.TakeSent().empty());
}

TEST_F(ShipAbilityTest, RefusalsAndSilentEnds)
{
    struct Case_t
    {
        char const* what;
        std::function<void()> prepare;
        uint64_t targetId;
        uint64_t abilityId;
        uint32_t error; // 0: no answer
        bool casts;
    };
    std::vector<uint8_t> broken;
    {
        InventoryItem_t::DataList_t records;
        records.emplace_back(new InventoryItemDurability(0));
        broken = InventoryItem_t::SerializeData(records);
    }
    Case_t const cases[] = {
        {"unknown ability", [] {}, ShipTargetID, 0x900000099ul, 0, false},
        {"unknown target", [] {}, 0x1000000FFul, ShipAbilityID, 0, false},
        {"entry without a ship", [] {}, ShipEmptyEntryID, ShipAbilityID, 700, false},
        {"own ship destroyed", [this] { caster->SetHealth(0.0); }, ShipTargetID, ShipAbilityID, 800, false},
        {"target destroyed", [this] { target->SetHealth(0.0); }, ShipTargetID, ShipAbilityID, 701, false},
        {"no module", [this] { caster->m_Modules.clear(); }, ShipTargetID, ShipAbilityID, 704, false},
        {"broken module", [&] { module->m_Durability = 100; Fit(broken); }, ShipTargetID, ShipAbilityID, 704, false},
        {"worn but whole module", [&] { module->m_Durability = 100; Fit({}); }, ShipTargetID, ShipAbilityID, 0, true},
        {"hostile ability on a friend", [this] { ability->m_TargetType = Ability::ETargetType_Hostile; }, ShipTargetID,
         ShipAbilityID, 702, false},
        {"target above the health range", [this] { ability->m_MaxHealth = 0.5; }, ShipTargetID, ShipAbilityID, 702, false},
        {"self ignores the target", [] {}, 0x1000000FFul, ShipSelfAbilityID, 0, true},
        {"cooldown running", [this] {
             caster->m_Cooldowns[{SpaceShip::ECooldownType_Ability, ShipAbilityID}] = {
                 TIME(), GetHighPrecisionTime() + TIME::FromMs(150)};
         }, ShipTargetID, ShipAbilityID, 0, false},
    };
    for (Case_t const& c : cases)
    {
        ResetShips();
        ability->m_TargetType = Ability::ETargetType_Friendly;
        ability->m_MaxHealth = 1.0;
        module->m_Durability = 0;
        Fit({});
        c.prepare();
        Request(c.targetId, c.abilityId, 2);
        std::vector<Sent_t> const sent = pilot.TakeSent();
        EXPECT_EQ(Cast() != nullptr, c.casts) << c.what;
        if (c.casts)
        {
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0].Type, 40u) << c.what;
            if (c.abilityId == ShipSelfAbilityID)
            {
                EXPECT_EQ(LoadBig64(sent[0].Payload, 24), ShipCasterID);
            }
        }
        else if (c.error != 0)
        {
            ASSERT_EQ(sent.size(), 1u) << c.what;
            EXPECT_EQ(sent[0].Type, 13u) << c.what;
            EXPECT_EQ(LoadBig32(sent[0].Payload, 0), c.error) << c.what;
            EXPECT_EQ(sent[0].Priority, 3u) << c.what;
        }
        else
            EXPECT_TRUE(sent.empty()) << c.what;
    }
}

TEST_F(ShipAbilityTest, CooldownDeadlinesAndTheAlmostReadyWindow)
{
    TIME const now = TIME::FromMs(100000);
    struct Case_t
    {
        int64_t globalCastEndMs; // relative to now
        int64_t globalEndMs;
        int64_t abilityEndMs;
        bool ready;
        bool almost;
    };
    Case_t const cases[] = {
        {-10, -10, -10, true, false},
        {0, 0, 0, true, false},
        {0, 0, 150, false, true},
        {0, 199, 0, false, true},
        {0, 200, 0, false, false},
        {0, 0, 2000, false, false},
    };
    for (Case_t const& c : cases)
    {
        caster->m_Cooldowns.clear();
        caster->m_Cooldowns[{SpaceShip::ECooldownType_Global, 0}] = {now + TIME::FromMs(c.globalCastEndMs),
                                                                     now + TIME::FromMs(c.globalEndMs)};
        caster->m_Cooldowns[{SpaceShip::ECooldownType_Ability, 5}] = {TIME(), now + TIME::FromMs(c.abilityEndMs)};
        bool ready = false, almost = false;
        caster->CheckForCooldowns(
            now, SpaceShip::ECooldownType_Ability, 5,
            [&](TIME& castEnd, TIME& cooldownEnd) {
                ready = true;
                EXPECT_EQ(castEnd, now);
                EXPECT_EQ(cooldownEnd, now);
            },
            [&] { almost = true; });
        EXPECT_EQ(ready, c.ready) << c.abilityEndMs << " " << c.globalEndMs;
        EXPECT_EQ(almost, c.almost) << c.abilityEndMs << " " << c.globalEndMs;
        if (ready)
        {
            EXPECT_EQ(caster->m_Cooldowns.at({SpaceShip::ECooldownType_Global, 0}).second, now + TIME::FromMs(1000));
        }
    }
    // A first use creates both entries.
    SharedPointer<SpaceShip> fresh = MakeShip(0x100000009ul);
    bool ready = false;
    fresh->CheckForCooldowns(now, SpaceShip::ECooldownType_Ability, 6, [&](TIME&, TIME&) { ready = true; },
                             std::function<void()>());
    EXPECT_TRUE(ready);
    EXPECT_EQ(fresh->m_Cooldowns.size(), 2u);
}

TEST_F(ShipAbilityTest, AScriptThatSaysNoHidesTheCastButKeepsIt)
{
    ability->m_Scripts = {{"ship::aim", "", "", ""}, {"ship::charge", "", "", ""}};
    std::vector<unsigned long> seeds;
    for (auto [name, answer] : {std::pair<char const*, bool>{"ship::aim", false}, {"ship::charge", true}})
        LuaPluginManager::RegisterShipAbilityFunction(
            ability->GetPluginID(), name,
            [&seeds, answer = answer, this](unsigned long seed, TIME const&, SharedPointer<Ability const> const&,
                                            SharedPointer<SpaceShip> const& from, SharedPointer<SpaceShip> const& to) {
                seeds.push_back(seed);
                EXPECT_EQ(from.Get(), caster.Get());
                EXPECT_EQ(to.Get(), target.Get());
                return answer;
            });
    Request(ShipTargetID, ShipAbilityID, 2);
    // Both functions were asked, each with its own step of the generator.
    ASSERT_EQ(seeds.size(), 2u);
    EXPECT_NE(seeds[0], seeds[1]);
    EXPECT_TRUE(Cast());
    EXPECT_TRUE(pilot.TakeSent().empty());
}

TEST_F(ShipAbilityTest, TheCastEndsAndStartsItsChannels)
{
    auto channel = [](Ability& owner, char const* ticks, char const* duration) {
        std::string const xml = std::string("<damage Type=\"Single\" Attitude=\"Hostile\" Time=\"Channeled\" Amount=\"1\"") +
                                (ticks ? std::string(" NumTicks=\"") + ticks + "\"" : std::string()) +
                                " Duration=\"" + duration + "\"/>";
        std::unique_ptr<AbilityDamage> component = LoadComponent(xml);
        component->m_Ability = &owner;
        component->m_Index = owner.m_Damages.size();
        owner.m_Damages.push_back(SharedPointer<AbilityDamage>(MakeShared(component.release())));
    };
    channel(*ability, "4", "1000");
    channel(*ability, "2", "500");
    channel(*ability, "3", "1");            // not longer than 1 ms
    channel(*ability, "0.5", "1000");       // less than one tick
    channel(*ability, "5000000000", "1000"); // a count beyond 32 bits saturates: 0 ms apart
    channel(*ability, nullptr, "1000");     // no count

    Request(ShipTargetID, ShipAbilityID, 2);
    SharedPointer<TickEvent> event = caster->m_CastEvent;
    ASSERT_TRUE(Cast());
    pilot.TakeSent();
    event->m_DueTime = TIME::FromMs(5000);
    event->DoTickAction();
    EXPECT_FALSE(caster->m_CastEvent);
    EXPECT_TRUE(static_cast<TickEventCastAbilitySpaceShip&>(*event).m_CarriedOut.load());

    ASSERT_EQ(caster->m_ChannelEvents.size(), 3u);
    std::vector<std::pair<uint32_t, int32_t>> channels;
    for (SharedPointer<TickEvent> const& c : caster->m_ChannelEvents)
    {
        EXPECT_EQ(c->GetType(), 20u);
        EXPECT_FALSE(c->m_StartAtOnce);
        channels.emplace_back(c->m_Interval, c->m_RemainingRuns);
    }
    EXPECT_EQ(channels, (std::vector<std::pair<uint32_t, int32_t>>{{250, 4}, {250, 2}, {0, INT32_MAX}}));

    std::vector<Sent_t> sent = pilot.TakeSent();
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].Type, 123u); // the cast proper ended
    EXPECT_EQ(LoadBig32(sent[0].Payload, 0), 0xFFFFFFFFu);
    EXPECT_EQ(sent[0].Payload[4], 0u);
    EXPECT_EQ(sent[1].Type, 40u); // the channels began
    EXPECT_EQ(LoadBig32(sent[1].Payload, 8), 1000u);
    EXPECT_EQ(LoadBig32(sent[1].Payload, 32), 0xFFFFFFFFu);
    EXPECT_EQ(sent[1].Payload[36], SpaceShip::BeginChannelFlags);

    // The channels end one by one; the last one tells the player.
    std::vector<SharedPointer<TickEvent>> const running = caster->m_ChannelEvents;
    for (std::size_t i = 0; i < running.size(); ++i)
    {
        running[i]->OnCompleted();
        EXPECT_EQ(caster->m_ChannelEvents.size(), running.size() - i - 1);
        std::vector<Sent_t> const ended = pilot.TakeSent();
        EXPECT_EQ(ended.size(), i + 1 == running.size() ? 1u : 0u) << i;
    }

    // A new cast cancels running channels.
    ResetShips();
    Request(ShipTargetID, ShipAbilityID, 2);
    SharedPointer<TickEvent> const second = caster->m_CastEvent; // the tick manager's reference
    second->DoTickAction();
    std::vector<SharedPointer<TickEvent>> const old = caster->m_ChannelEvents;
    ASSERT_FALSE(old.empty());
    caster->m_Cooldowns.clear();
    Request(ShipTargetID, ShipAbilityID, 2);
    EXPECT_TRUE(caster->m_ChannelEvents.empty());
    for (SharedPointer<TickEvent> const& c : old)
        EXPECT_TRUE(c->IsDeletionRequested());
}
