// The small quest and buff helpers that sit beside the formula compiler: spawn-point lookup,
// the random candidate picker and the immunity rule of buff definitions.
#include <gtest/gtest.h>

#include "content/buffmanager.h"
#include "formula/compiled_formula.h"
#include "quests/quest.h"

namespace {

TEST(QuestHelpers, FindSpawnpointByIdentifier) {
  QuestObjectiveScenario::ScenarioInfo_t info;
  EXPECT_EQ(info.FindSpawnpoint(1), nullptr);
  for (unsigned long id : {2UL, 5UL, 9UL, 14UL, 20UL, 0xFFFFFFFFFFFFFFF0UL}) info.m_Spawnpoints.push_back({id});
  for (std::size_t i = 0; i < info.m_Spawnpoints.size(); ++i)
    EXPECT_EQ(info.FindSpawnpoint(info.m_Spawnpoints[i].m_Id), &info.m_Spawnpoints[i]);
  for (unsigned long missing : {0UL, 3UL, 10UL, 21UL, 0xFFFFFFFFFFFFFFFFUL}) EXPECT_EQ(info.FindSpawnpoint(missing), nullptr);
}

TEST(QuestHelpers, FindInSortedArrayOverInstructions) {
  const int keys[] = {1, 2, 4, 5, 6, 9, 10, 12, 13, 14, 15, 16, 17};
  const std::function<int(const int&)> key = [](const int& k) { return k; };
  for (int i = 0; i < 13; ++i) EXPECT_EQ(FindInSortedArray(keys, keys[i], key, 13), static_cast<unsigned long>(i));
  EXPECT_EQ(FindInSortedArray(keys, 0, key, 13), ~0UL);
  EXPECT_EQ(FindInSortedArray(keys, 11, key, 13), ~0UL);
  EXPECT_EQ(FindInSortedArray(keys, 18, key, 13), ~0UL);
  EXPECT_EQ(FindInSortedArray(keys, 1, key, 0), ~0UL);
  const std::function<int(const int&)> empty;
  EXPECT_THROW(FindInSortedArray(keys, 1, empty, 13), std::bad_function_call);
}

TEST(QuestHelpers, RandomCandidates) {
  using C = Quest::ObjectCandidate_t;
  EXPECT_TRUE(Quest::NoCandidates({}));
  EXPECT_FALSE(Quest::NoCandidates({C{{1, true}, 2}}));

  Quest::CounterRandom_t engine(0);
  std::vector<C> empty;
  EXPECT_THROW(Quest::DrawCandidate(empty, engine), std::invalid_argument);
  EXPECT_EQ(engine, Quest::CounterRandom_t(0));  // untouched

  std::vector<C> one{C{{7, false}, 3}};
  EXPECT_EQ(Quest::DrawCandidate(one, engine), (C{{7, false}, 3}));
  EXPECT_TRUE(one.empty());
  Quest::CounterRandom_t once(0);
  once();
  EXPECT_EQ(engine, once);

  // From state 0 the first draw is 12345: index 0 for any small vector, and the last
  // element moves into its place.
  Quest::CounterRandom_t fresh(0);
  std::vector<C> four{C{{1, true}, 0}, C{{2, true}, 0}, C{{3, true}, 0}, C{{4, true}, 0}};
  EXPECT_EQ(Quest::DrawCandidate(four, fresh).first.first, 1u);
  ASSERT_EQ(four.size(), 3u);
  EXPECT_EQ(four[0].first.first, 4u);
  EXPECT_EQ(four[1].first.first, 2u);

  // Drawing everything returns each element exactly once.
  std::vector<int> values{0, 1, 2, 3, 4, 5, 6, 7, 8, 9};
  std::vector<int> drawn;
  Quest::CounterRandom_t e(42);
  while (!values.empty()) drawn.push_back(GetRandomElementFromVector(values, e));
  std::sort(drawn.begin(), drawn.end());
  EXPECT_EQ(drawn, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9}));
}

TEST(BuffHelpers, CanHaveImmunity) {
  DefaultBuff plain;
  EXPECT_TRUE(plain.CanHaveImmunity());
  DefaultBuff refused;
  refused.m_NoImmunity = true;
  EXPECT_FALSE(refused.CanHaveImmunity());
  DefaultBuff onHit;
  onHit.m_DamageOnHit.emplace_back();
  EXPECT_FALSE(onHit.CanHaveImmunity());
  DefaultBuff onHeal;
  onHeal.m_DamageOnHit.emplace_back().m_Heal = true;
  EXPECT_FALSE(onHeal.CanHaveImmunity());
  DefaultBuff timed;
  timed.m_DamageSchedule.push_back({1000, 0});
  EXPECT_FALSE(timed.CanHaveImmunity());
}

}  // namespace
