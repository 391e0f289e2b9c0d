/*
 * Exercises the state container from outside: providers describe how a state is made, a
 * ProviderContainer makes and holds it, and listeners, notifiers and derived providers act on it.
 * Tests build their own containers, so the file-level providers share no state between tests,
 * though they do share the provider objects as keys. A change usually enters through a notifier's
 * setState, passes the provider's change rule, re-makes the states that watch it and ends in a
 * recording listener. Released states go when the event loop turns, so drainEvents stands between
 * dropping the last use and checking for the release. Retry tests replace the application clock
 * with a virtual one and must put it back before that local clock ends.
 */
#include "app/state/container/container.h"

#include <memory>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include <QCoro/QCoroTimer>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "app/models/enums.h"
#include "app/models/profile.h"
#include "app/models/record.h"
#include "app/state/container/async_notifier.h"
#include "app/state/container/future_provider.h"
#include "app/state/container/provider_property.h"
#include "app/state/container/run_with_rollback.h"
#include "app/state/container/stream.h"
#include "app/state/utils/clock.h"
#include "tests/app/state/container/container_test_support.h"

namespace tarvolen::state {
namespace {

using models::List;
using testing::drainEvents;

class Counter : public Notifier<std::int64_t> {
 public:
  std::int64_t build(Ref&) override { return 0; }
};
// Kept: a state made by a mere read survives drained events, which lets tests change the counter
// without listening to it.
const NotifierProvider<Counter> counterProvider("counterProvider", Lifetime::kept);
// Same notifier class as above, but released when unused, for the test that holds a notifier
// longer than its state.
const NotifierProvider<Counter> releasedCounterProvider("releasedCounterProvider", Lifetime::released);

class Names : public Notifier<List<std::string>> {
 public:
  List<std::string> build(Ref&) override { return {}; }
};
const NotifierProvider<Names> namesProvider("namesProvider", Lifetime::kept);
// Differs from namesProvider in the change rule, so the same assignments to both show what the
// rule alone decides.
const NotifierProvider<Names> sameNamesProvider("sameNamesProvider", Lifetime::kept, ChangeRule::elementWise);

class ContainerTest : public ::testing::Test {
 protected:
  void SetUp() override { testing::ensureApp(); }
};

// Records every announced change as (previous, next).
template <class S>
struct Changes {
  std::vector<std::pair<S, S>> seen;
  // The returned function keeps a pointer to this object, so the object must neither move nor end
  // while a subscription can still call it. Tests declare it ahead of the subscription, which is
  // therefore destroyed first.
  std::function<void(const S&, const S&)> fn() {
    return [this](const S& a, const S& b) { seen.emplace_back(a, b); };
  }
};

TEST_F(ContainerTest, AnnouncesByTheChangeRuleOfTheProvider) {
  ProviderContainer c;
  Changes<List<std::string>> objects, elements;
  auto s1 = c.listen(namesProvider, objects.fn());
  auto s2 = c.listen(sameNamesProvider, elements.fn());
  auto byObject = c.notifier(namesProvider);
  auto byElement = c.notifier(sameNamesProvider);

  // A new empty list is a new object; assigning the held list is no change.
  byObject->setState(List<std::string>{});
  // One entry, not two: listen itself reports nothing for the state it finds, so the count starts
  // at the first announced assignment.
  EXPECT_EQ(objects.seen.size(), 1u);
  byObject->setState(byObject->state());
  EXPECT_EQ(objects.seen.size(), 1u);
  // A new list with equal elements is announced by object, silent element-wise.
  byObject->setState(List<std::string>{"a", "b"});
  byObject->setState(List<std::string>{"a", "b"});
  // Two more than before, as both assignments of a, b were announced although their elements are
  // equal.
  EXPECT_EQ(objects.seen.size(), 3u);
  byElement->setState(List<std::string>{"a", "b"});
  byElement->setState(List<std::string>{"a", "b"});
  // The first assignment went from an empty list to a, b and was announced; the second brought
  // equal elements and was dropped.
  EXPECT_EQ(elements.seen.size(), 1u);
  // Order counts in the element-wise comparison: b, a holds the same texts as a, b but is a
  // change.
  byElement->setState(List<std::string>{"b", "a"});
  ASSERT_EQ(elements.seen.size(), 2u);
  EXPECT_EQ(elements.seen[1].first, (List<std::string>{"a", "b"}));
  EXPECT_EQ(elements.seen[1].second, (List<std::string>{"b", "a"}));

  // The identity transform assigns nothing, even for a collection.
  EXPECT_FALSE(byObject->updateStateIfChanged([](const List<std::string>& l) { return l; }));
  // Returning the list unchanged hands back the held object, so even the by-object rule sees no
  // change and the count stays at 3.
  EXPECT_EQ(objects.seen.size(), 3u);
}

TEST_F(ContainerTest, CounterIncrementReturnsTheValueBefore) {
  ProviderContainer c;
  auto n = c.notifier(counterProvider);
  EXPECT_EQ(n->incrementCounterState(), 0);
  EXPECT_EQ(n->incrementCounterState(), 1);
  // Two increments returned 0 and 1, the values they replaced, and left the state at 2.
  EXPECT_EQ(c.read(counterProvider), 2);
}

TEST_F(ContainerTest, DerivedStatesRunOncePerChangeAndProjectionsFilter) {
  int doubledRuns = 0, sumRuns = 0, parityRuns = 0;
  Provider<std::int64_t> doubled("doubled", Lifetime::released, [&](Ref& ref) {
    ++doubledRuns;
    return ref.watch(counterProvider) * 2;
  });
  Provider<bool> parity("parity", Lifetime::released, [&](Ref& ref) {
    ++parityRuns;
    // Watches the projection and not the counter, so this step runs again only when the answer of
    // v >= 10 flips.
    return ref.watch(counterProvider.select([](const std::int64_t& v) { return v >= 10; }));
  });
  // Depends on the counter directly and through doubled. It must run after doubled has been
  // re-made; running once per input would give an extra run and a mixed value, such as 3 + 0.
  Provider<std::int64_t> sum("sum", Lifetime::released, [&](Ref& ref) {
    ++sumRuns;
    return ref.watch(counterProvider) + ref.watch(doubled);  // a diamond on counterProvider
  });
  ProviderContainer c;
  Changes<std::int64_t> sums;
  Changes<bool> parities;
  auto s1 = c.listen(sum, sums.fn());
  auto s2 = c.listen(parity, parities.fn());
  // Listening makes the state at once, which accounts for the first run of sum and, through it, of
  // doubled.
  EXPECT_EQ(sumRuns, 1);
  c.notifier(counterProvider)->setState(std::int64_t{3});
  // One change of the counter reaches sum by two paths yet causes a single further run.
  EXPECT_EQ(sumRuns, 2);
  EXPECT_EQ(doubledRuns, 2);
  EXPECT_EQ(parityRuns, 1);  // 3 >= 10 is still false
  ASSERT_EQ(sums.seen.size(), 1u);
  // The counter went from 0 to 3, so doubled is 6 and sum is 3 + 6 = 9. A listener told of an
  // intermediate value would have recorded a different pair or a second one.
  EXPECT_EQ(sums.seen[0], std::make_pair(std::int64_t{0}, std::int64_t{9}));
  c.notifier(counterProvider)->setState(std::int64_t{12});
  // 12 >= 10 turns the projection from false to true, so parity runs a second time and its
  // listener hears one change.
  EXPECT_EQ(parityRuns, 2);
  ASSERT_EQ(parities.seen.size(), 1u);
  EXPECT_EQ(parities.seen[0], std::make_pair(false, true));

  // A projected listener hears only projected changes.
  Changes<bool> big;
  auto s3 = c.listen(counterProvider.select([](const std::int64_t& v) { return v >= 20; }), big.fn());
  // The projection was false at 12 when the listener joined and is false at 13, so nothing is
  // told; 21 is the first value to flip it.
  c.notifier(counterProvider)->setState(std::int64_t{13});
  EXPECT_TRUE(big.seen.empty());
  c.notifier(counterProvider)->setState(std::int64_t{21});
  EXPECT_EQ(big.seen.size(), 1u);
}

TEST_F(ContainerTest, ReleasedStatesGoWhenUnusedAndRunTheirCleanUps) {
  int builds = 0, cleanups = 0;
  Provider<std::int64_t> tracked("tracked", Lifetime::released, [&](Ref& ref) {
    ++builds;
    // Registered anew in each run of the build step, so a clean-up belongs to one run and not to
    // the provider.
    ref.onDispose([&] { ++cleanups; });
    return ref.watch(counterProvider);
  });
  ProviderContainer c;
  // A plain read makes the state but does not count as a use, so it is held until events are
  // drained and then let go.
  EXPECT_EQ(c.read(tracked), 0);
  EXPECT_TRUE(c.holds(tracked));
  drainEvents();
  EXPECT_FALSE(c.holds(tracked));
  EXPECT_EQ(cleanups, 1);
  // tracked watched the counter, and its release leaves the counter in place because
  // counterProvider is kept.
  EXPECT_TRUE(c.holds(counterProvider));  // kept

  {
    auto sub = c.listen<std::int64_t>(tracked, [](const std::int64_t&, const std::int64_t&) {});
    c.notifier(counterProvider)->setState(std::int64_t{1});  // made again: the clean-up of the first run runs
    // Builds so far: the read, the listen after the release, and the re-make caused by the
    // counter. The re-make has happened by the time setState returns, since a listener is waiting
    // for it.
    EXPECT_EQ(builds, 3);
    // One clean-up came from the release and one from replacing the second run; the third run is
    // still in use.
    EXPECT_EQ(cleanups, 2);
    drainEvents();
    EXPECT_TRUE(c.holds(tracked));  // listened
  }
  // The subscription ended with the block above, so nothing uses the state now and draining runs
  // the clean-up of the third run.
  drainEvents();
  EXPECT_FALSE(c.holds(tracked));
  EXPECT_EQ(cleanups, 3);
}

class Seeded : public Notifier<std::string> {
 public:
  std::string build(Ref&) override { return "built"; }
};
const NotifierProvider<Seeded> seededProvider("seededProvider", Lifetime::released);

// Has no state of its own to offer: building it throws, so a read succeeds only in a container
// that overrides the provider.
class Edited : public Notifier<models::Rule> {
 public:
  models::Rule build(Ref&) override { throw std::runtime_error("Initialization RuleProvider error"); }
};
const NotifierProvider<Edited> editedProvider("editedProvider", Lifetime::released);

TEST_F(ContainerTest, OverridesSeedTheStateEachTimeItIsMade) {
  ProviderContainer c({seededProvider.overrideWithState("seed")});
  c.notifier(seededProvider)->setState(std::string("changed"));
  // Read before events are drained, so the changed state is still held although nothing listens.
  EXPECT_EQ(c.read(seededProvider), "changed");
  drainEvents();
  EXPECT_FALSE(c.holds(seededProvider));
  // The override replaces the build result whenever the state is made, so the change to "changed"
  // is lost with the released state and the seed comes back.
  EXPECT_EQ(c.read(seededProvider), "seed");
  ProviderContainer plain;
  EXPECT_EQ(plain.read(seededProvider), "built");
}

TEST_F(ContainerTest, NestedScopesOverrideForThemselvesAlone) {
  ProviderContainer root;
  try {
    root.read(editedProvider);
    FAIL() << "read without a scope succeeded";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Initialization RuleProvider error");
  }
  models::Rule rule;
  rule.id = 42;
  {
    // Takes root as its parent by pointer, so root must outlive it; the inner block makes sure the
    // scope ends first.
    ProviderContainer scope({editedProvider.overrideWithState(rule)}, &root);
    EXPECT_EQ(scope.read(editedProvider).id, 42);
    auto n = scope.notifier(editedProvider);
    // The transform gets a copy and returns a rule with another id, 42 becoming 7, so the state
    // differs and the call reports true.
    EXPECT_TRUE(n->updateStateIfChanged([](models::Rule r) { return r.copyWith(&models::Rule::id, std::int64_t{7}); }));
    EXPECT_EQ(scope.read(editedProvider).id, 7);
    // What the scope does not override is the parent's.
    scope.notifier(counterProvider)->setState(std::int64_t{5});
    // The value set through the scope is read from root: both resolve the provider that is not
    // overridden to one state.
    EXPECT_EQ(root.read(counterProvider), 5);
    n.reset();
  }
  // Neither the override nor the edit to 7 reached the parent, which still runs the throwing build
  // step.
  EXPECT_THROW(root.read(editedProvider), std::runtime_error);
}

// Families shaped as the catalogue's: one integer, texts, an enumeration, a record, tuples with collections.
const ProviderFamily<std::string, std::int64_t> profileLike("profileProvider", Lifetime::released,
                                                            [](Ref&, const std::int64_t& id) { return std::to_string(id); });
const ProviderFamily<std::string, std::string> proxyNameLike("proxyNameProvider", Lifetime::released,
                                                             [](Ref&, const std::string& s) { return s; });
// Same argument type and body as proxyNameLike, so members of the two can be told apart only by
// their family.
const ProviderFamily<std::string, std::string> selectedNameLike("selectedProxyNameProvider", Lifetime::released,
                                                                [](Ref&, const std::string& s) { return s; });
// The state is computed from the member's own argument, which makes it visible in a read which
// member was made.
class Loading : public FamilyNotifier<bool, models::LoadingTag> {
 public:
  bool build(Ref&) override { return arg() == models::LoadingTag::profiles; }
};
const NotifierFamily<Loading> loadingLike("loadingProvider", Lifetime::kept);
using UseArg = std::tuple<std::int64_t, ObjectArg<List<std::string>>>;
// ObjectArg makes the list part of the key by the identity of the list object rather than by its
// elements, unlike a bare collection inside the tuple.
const ProviderFamily<bool, UseArg> useValidLike("customOverwriteUseIsValidProvider", Lifetime::released,
                                                [](Ref&, const UseArg&) { return true; });
using GroupArg = std::tuple<std::int64_t, models::ProxyGroup>;
const ProviderFamily<bool, GroupArg> groupValidLike("customOverwriteGroupIsValidProvider", Lifetime::released,
                                                    [](Ref&, const GroupArg&) { return true; });
using DelayArg = std::tuple<std::string, std::optional<std::string>>;
const ProviderFamily<std::int64_t, DelayArg> delayLike("delayProvider", Lifetime::released,
                                                       [](Ref&, const DelayArg&) { return 0; });
// Gives the tuple-keyed family a call with a default second argument, so leaving out the url and
// passing nullopt build the same key.
struct DelayFamily {
  ProviderOf<std::int64_t> operator()(std::string name, std::optional<std::string> testUrl = std::nullopt) const {
    return delayLike(DelayArg{std::move(name), std::move(testUrl)});
  }
};
const ProviderFamily<std::string, std::optional<std::string>> testUrlLike(
    "realTestUrlProvider", Lifetime::released, [](Ref&, const std::optional<std::string>& u) { return u.value_or(""); });

TEST_F(ContainerTest, FamilyMembersAreKeyedByTheirArgument) {
  EXPECT_EQ(profileLike(3), profileLike(3));
  EXPECT_NE(profileLike(3), profileLike(4));
  EXPECT_EQ(profileLike(3).hash(), profileLike(3).hash());
  // Equal arguments are not enough: the family is part of a member's identity.
  EXPECT_NE(proxyNameLike("g"), selectedNameLike("g"));
  EXPECT_EQ(profileLike(7).toString(), "profileProvider(7)");
  EXPECT_EQ(loadingLike(models::LoadingTag::profiles).toString(), "loadingProvider(LoadingTag.profiles)");
  EXPECT_EQ(counterProvider.toString(), "counterProvider");

  List<std::string> names{"a", "b"};
  List<std::string> sameNames{"a", "b"};
  models::ProxyGroup holder;
  holder.use = names;
  models::ProxyGroup copy = holder;
  // names and sameNames have equal elements but were made apart, so as object arguments they name
  // two members.
  EXPECT_NE(useValidLike({1, names}), useValidLike({1, sameNames}));
  EXPECT_EQ(useValidLike({1, names}), useValidLike({1, names}));
  // Copying the group shares its list, so views of the original and of the copy count as the same
  // object. The next check shows that a view is nonetheless a different object from the list it
  // looks at.
  EXPECT_EQ(useValidLike({1, readOnlyView(*holder.use)}), useValidLike({1, readOnlyView(*copy.use)}));
  EXPECT_NE(useValidLike({1, names}), useValidLike({1, readOnlyView(*holder.use)}));
  // Empty lists are objects too: two made apart are two members, a copy is the same one.
  List<std::string> none;
  // Made from a separate vector so that it is an object of its own and not a copy of none.
  List<std::string> otherNone = std::vector<std::string>{};
  List<std::string> noneCopy = none;
  EXPECT_NE(useValidLike({1, none}), useValidLike({1, otherNone}));
  EXPECT_EQ(useValidLike({1, none}), useValidLike({1, noneCopy}));
  // Members that compare equal must hash alike, or a hashed lookup would miss the held state.
  EXPECT_EQ(useValidLike({1, none}).hash(), useValidLike({1, noneCopy}).hash());

  models::ProxyGroup g1, g2;
  g1.name = g2.name = "Proxy";
  g1.proxies = List<std::string>{"x"};
  g2.proxies = List<std::string>{"x"};
  // The group is a plain tuple part and compares by value: the two proxies lists are separate
  // objects with the same single element, and the keys are equal.
  EXPECT_EQ(groupValidLike({1, g1}), groupValidLike({1, g2}));

  DelayFamily delay;
  EXPECT_EQ(delay("n"), delay("n", std::nullopt));
  EXPECT_NE(delay("n"), delay("n", "http://u"));
  EXPECT_EQ(delay("n", "http://u").toString(), "delayProvider(n, http://u)");
  EXPECT_EQ(testUrlLike(std::nullopt), testUrlLike({}));

  // Members share one state per argument, and each notifier has its own.
  ProviderContainer c;
  EXPECT_TRUE(c.read(loadingLike(models::LoadingTag::profiles)));
  EXPECT_FALSE(c.read(loadingLike(models::LoadingTag::proxies)));
  // Compares the notifier pointers: asking twice for one member gives the same object, and another
  // argument gives another.
  EXPECT_EQ(c.notifier(loadingLike(models::LoadingTag::proxies)), c.notifier(loadingLike(models::LoadingTag::proxies)));
  EXPECT_NE(c.notifier(loadingLike(models::LoadingTag::proxies)), c.notifier(loadingLike(models::LoadingTag::profiles)));
}

struct Follower : Notifier<std::int64_t> {
  std::int64_t build(Ref& ref) override { return ref.watch(counterProvider); }
};
const NotifierProvider<Follower> followerProvider("followerProvider", Lifetime::kept);

TEST_F(ContainerTest, ALateOperationFindsItsNotifierGone) {
  ProviderContainer c;
  // Shares ownership of the notifier object but does not keep the state in use, so the state can
  // be released while this pointer stays valid.
  std::shared_ptr<Counter> held = c.notifier(releasedCounterProvider);
  EXPECT_TRUE(held->isLive());
  drainEvents();  // nothing uses it: released
  EXPECT_FALSE(c.holds(releasedCounterProvider));
  EXPECT_FALSE(held->isLive());
  // The object still exists, but it is cut off from its state: writing and reading both throw
  // rather than touch a state that is gone.
  EXPECT_THROW(held->setState(std::int64_t{1}), StateError);
  EXPECT_THROW(static_cast<void>(held->state()), StateError);
  // Made again, the state starts afresh with a new notifier.
  EXPECT_EQ(c.read(releasedCounterProvider), 0);
  // held keeps the old object allocated, so the new notifier cannot reuse its address and the
  // pointers are bound to differ.
  EXPECT_NE(c.notifier(releasedCounterProvider), held);

  // A notifier re-made because what it watched changed is no longer live either.
  auto first = c.notifier(followerProvider);
  c.notifier(counterProvider)->setState(std::int64_t{9});
  // Changing the counter makes the follower's state again through its build step, with a new
  // notifier in place of the one held in first.
  EXPECT_EQ(c.read(followerProvider), 9);
  EXPECT_FALSE(first->isLive());
}

TEST_F(ContainerTest, ContainerEndReleasesEverythingAndLateNotifiersStayDead) {
  // This pointer and the subscription below are declared outside the container's block on purpose,
  // so that both outlive the container.
  std::shared_ptr<Counter> held;
  int cleanups = 0;
  Provider<std::int64_t> withCleanup("withCleanup", Lifetime::kept, [&](Ref& ref) {
    ref.onDispose([&] { ++cleanups; });
    return std::int64_t{1};
  });
  Subscription sub;
  {
    ProviderContainer c;
    held = c.notifier(counterProvider);
    c.read(withCleanup);
    sub = c.listen<std::int64_t>(counterProvider, [](const std::int64_t&, const std::int64_t&) {});
  }
  // The provider is kept, so its clean-up waited for the end of the container and ran there once.
  EXPECT_EQ(cleanups, 1);
  EXPECT_FALSE(held->isLive());
  EXPECT_FALSE(sub.isActive());
  sub.close();  // after the container: a no-op
}

TEST_F(ContainerTest, StreamsBecomeAsyncValuesAndEndWithTheirState) {
  // Gives the test the two inlets of the stream, for values and for errors, and counts how often
  // it is started and cancelled. It is shared with the lambdas, so it survives the released state.
  struct Source {
    std::function<void(std::int64_t)> sink;
    std::function<void(std::exception_ptr)> errors;
    int starts = 0, cancels = 0;
  };
  auto src = std::make_shared<Source>();
  StreamProvider<std::int64_t> numbers("numbers", Lifetime::released, [src](Ref&) {
    // The starter receives the inlets and returns the function that cancels the stream. Storing
    // the inlets lets the test send values when it likes, even after the cancel.
    return Stream<std::int64_t>([src](auto sink, auto errors) {
      ++src->starts;
      src->sink = std::move(sink);
      src->errors = std::move(errors);
      return std::function<void()>([src] { ++src->cancels; });
    });
  });
  ProviderContainer c;
  Changes<AsyncValue<std::int64_t>> changes;
  {
    auto sub = c.listen(numbers, changes.fn());
    EXPECT_TRUE(c.read(numbers).isLoading());
    src->sink(4);
    ASSERT_TRUE(c.read(numbers).hasData());
    EXPECT_EQ(*c.read(numbers).valueOrNull(), 4);
    // An error does not erase what came before: the state reports the failure and still carries 4,
    // with the provider's name as its trace.
    src->errors(std::make_exception_ptr(std::runtime_error("gone")));
    auto failed = c.read(numbers);
    EXPECT_TRUE(failed.hasError());
    EXPECT_EQ(failed.errorText(), "gone");
    EXPECT_EQ(failed.trace(), "numbers");
    ASSERT_TRUE(failed.hasValue());
    EXPECT_EQ(*failed.valueOrNull(), 4);
    // Loading to data and data to error. The loading state found when listening began is not a
    // change and is not counted.
    EXPECT_EQ(changes.seen.size(), 2u);
  }
  drainEvents();
  EXPECT_EQ(src->cancels, 1);
  // The test's copy of the inlet still exists after the cancel; a value sent through it must not
  // bring the state back.
  src->sink(5);  // late: dropped
  EXPECT_FALSE(c.holds(numbers));
}

class Ids : public StreamNotifier<List<std::int64_t>> {
 public:
  Stream<List<std::int64_t>> streamBuild(Ref&) override {
    // The parameter named sink hides the member, hence the explicit this below. The empty function
    // returned means there is nothing to cancel.
    return Stream<List<std::int64_t>>([this](auto sink, auto) {
      this->sink = std::move(sink);
      return std::function<void()>();
    });
  }
  std::function<void(List<std::int64_t>)> sink;
};
const StreamNotifierProvider<Ids> idsProvider("idsProvider", Lifetime::kept, ChangeRule::elementWise);

TEST_F(ContainerTest, ElementWiseAsyncListsIgnoreLoadingAroundEqualData) {
  ProviderContainer c;
  Changes<AsyncValue<List<std::int64_t>>> changes;
  auto sub = c.listen(idsProvider, changes.fn());
  auto n = c.notifier(idsProvider);
  n->sink(List<std::int64_t>{});  // loading without data to [] : announced
  EXPECT_EQ(changes.seen.size(), 1u);
  n->sink(List<std::int64_t>{1, 2});
  EXPECT_EQ(changes.seen.size(), 2u);
  // Loading that carries equal data counts as no change under the element-wise rule, and so does
  // the equal data that follows it.
  n->setState(AsyncValue<List<std::int64_t>>::loading(List<std::int64_t>{1, 2}));  // keeps [1, 2]: silent
  EXPECT_EQ(changes.seen.size(), 2u);
  n->sink(List<std::int64_t>{1, 2});
  EXPECT_EQ(changes.seen.size(), 2u);
}

TEST_F(ContainerTest, FutureProvidersCompleteOnlyIntoTheirOwnState) {
  FutureProvider<std::int64_t> later("later", Lifetime::released, [](Ref& ref) -> QCoro::Task<std::int64_t> {
    // Read before the first suspension and kept in a local, so the resumed step needs nothing from
    // ref and its result belongs to the counter value it began with.
    const std::int64_t base = ref.watch(counterProvider);
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    co_return base + 100;
  });
  ProviderContainer c;
  {
    auto sub = c.listen<AsyncValue<std::int64_t>>(later, [](const auto&, const auto&) {});
    EXPECT_TRUE(c.read(later).isLoading());
    ASSERT_TRUE(testing::waitUntil([&] { return c.read(later).hasData(); }));
    EXPECT_EQ(*c.read(later).valueOrNull(), 100);
    // The counter is watched, so the state is made again: it is loading at once while the second
    // task sleeps, and 100 from the first task stays readable.
    c.notifier(counterProvider)->setState(std::int64_t{1});
    auto reloading = c.read(later);
    EXPECT_TRUE(reloading.isLoading());
    EXPECT_EQ(*reloading.valueOrNull(), 100);  // the previous data is carried
  }
  drainEvents();  // released while its second task is pending
  EXPECT_FALSE(c.holds(later));
  // The pending task sleeps for 1 ms, so 20 ms of running event loop is ample for it to finish
  // while no state is there to take its result.
  QCoro::waitFor(QCoro::sleepFor(std::chrono::milliseconds(20)));  // the task completes into nothing
}

// A listener that reads the state while it is being made (as a page's getter does from a change signal) gets the
// state as it stands: the loading state with the previous data, not an error, and the reload still completes.
TEST_F(ContainerTest, AReadFromAListenerWhileTheStateIsMadeGivesItsCurrentValue) {
  FutureProvider<std::int64_t> later("reentered", Lifetime::kept, [](Ref& ref) -> QCoro::Task<std::int64_t> {
    const std::int64_t base = ref.watch(counterProvider);
    co_await QCoro::sleepFor(std::chrono::milliseconds(1));
    co_return base + 100;
  });
  Provider<std::int64_t> doubled("reenteredDoubled", Lifetime::kept,
                                 [](Ref& ref) { return ref.watch(counterProvider) * 2; });
  ProviderContainer c;
  std::vector<std::string> seen;
  auto future = c.listen<AsyncValue<std::int64_t>>(later, [&](const auto&, const auto&) {
    const auto now = c.read(later);
    // Writes -1 where a loading state has no previous data, which keeps a first load
    // distinguishable from a reload.
    seen.push_back(now.isLoading() ? "loading " + std::to_string(now.valueOrNull() ? *now.valueOrNull() : -1)
                                   : "data " + std::to_string(*now.valueOrNull()));
  });
  auto derived = c.listen<std::int64_t>(doubled, [&](const auto&, const auto&) {
    seen.push_back("doubled " + std::to_string(c.read(doubled)));
  });
  ASSERT_TRUE(testing::waitUntil([&] { return c.read(later).hasData(); }));
  // Drops what the first load recorded, so that the comparison below covers the reload alone.
  seen.clear();
  c.notifier(counterProvider)->setState(std::int64_t{2});
  ASSERT_TRUE(testing::waitUntil([&] { return c.read(later).hasData(); }));
  // With the counter at 2 the future first turns to loading and still carries 100, the derived
  // value becomes 2 * 2 = 4, and the finished task gives 2 + 100 = 102.
  EXPECT_EQ(seen, (std::vector<std::string>{"loading 100", "doubled 4", "data 102"}));
  c.invalidate(later);
  ASSERT_TRUE(testing::waitUntil([&] { return c.read(later).hasData(); }));
  // Invalidating runs the step again on the unchanged counter, so the reload ends in the same 102.
  EXPECT_EQ(seen.back(), "data 102");
}

// Build steps that reach their own provider through each other are a cycle: the state fails with the provider's
// name (every time it is read), and the read that found it goes on.
TEST_F(ContainerTest, ABuildStepThatReachesItsOwnProviderFailsWithItsName) {
  // The two providers are held by pointer so that each step can refer to the other; the pointers
  // are followed when a step runs, by which time both are set.
  struct Pair {
    std::unique_ptr<Provider<std::int64_t>> a, b;
  } p;
  p.a = std::make_unique<Provider<std::int64_t>>("cycleA", Lifetime::kept, [&](Ref& ref) { return ref.watch(*p.b) + 1; });
  p.b = std::make_unique<Provider<std::int64_t>>("cycleB", Lifetime::kept, [&](Ref& ref) { return ref.watch(*p.a) + 1; });
  ProviderContainer c;
  for (int i = 0; i < 2; ++i) {
    try {
      static_cast<void>(c.read(*p.a));
      ADD_FAILURE() << "a cycle read as a value";
    } catch (const StateError& e) {
      EXPECT_STREQ(e.what(), "cycleA depends on itself");
    }
    // Discards the failed state, so the second pass meets the cycle afresh and not a remembered
    // error.
    c.invalidate(*p.a);
  }
  // A state outside the cycle is unaffected.
  EXPECT_EQ(c.read(counterProvider), 0);
}

TEST(DefaultRetry, WaitsDoubleUpToTheirLongestAndEndAfterTenRetries) {
  using std::chrono::milliseconds;
  const auto failure = std::make_exception_ptr(std::runtime_error("down"));
  // The wait is 200 ms doubled n times up to 6400: n = 0 gives 200, n = 5 gives 6400, and n = 6 to
  // 9 stay there. For n = 10 and 11 there is no wait, so twelve calls yield ten entries.
  const std::vector<std::int64_t> expected = {200, 400, 800, 1600, 3200, 6400, 6400, 6400, 6400, 6400};
  std::vector<std::int64_t> waits;
  for (int n = 0; n < 12; ++n)
    if (auto w = defaultRetry(n, failure)) waits.push_back(w->count());
  EXPECT_EQ(waits, expected);
  // Errors in the program itself, such as a logic_error or a StateError, would fail again in the
  // same way, so they get no wait even at the first attempt.
  EXPECT_FALSE(defaultRetry(0, std::make_exception_ptr(std::logic_error("fault"))));
  EXPECT_FALSE(defaultRetry(0, std::make_exception_ptr(StateError("misuse"))));
  EXPECT_TRUE(defaultRetry(0, std::make_exception_ptr(42))) << "anything but a programming fault is retried";
}

// A failing future provider is made again by itself after each wait of its policy, on the application clock; the
// count of retries starts again when something else makes it again; a provider without a policy stays failed.
TEST_F(ContainerTest, AFailedFutureIsRetriedByItsPolicy) {
  VirtualClock clock;
  // Set before the container exists, so that its retry timers run on the virtual clock and move
  // only when the test advances it.
  setAppClock(&clock);
  int calls = 0;
  int failUntil = 0;  // calls up to this one fail
  std::vector<std::int64_t> at;
  FutureProvider<std::int64_t> flaky(
      "flaky", Lifetime::kept,
      [&](Ref& ref) -> QCoro::Task<std::int64_t> {
        const std::int64_t base = ref.watch(counterProvider);
        // Counted before the throw, so failed attempts are numbered too and are compared with
        // failUntil.
        const int call = ++calls;
        at.push_back(clock.elapsed().count());
        if (call <= failUntil) throw std::runtime_error("down");
        co_return base;
      },
      ChangeRule::byValue, defaultRetry);
  FutureProvider<std::int64_t> plain("plain", Lifetime::kept, [&](Ref&) -> QCoro::Task<std::int64_t> {
    ++calls;
    throw std::runtime_error("down");
    // Never reached, but its presence makes the lambda a coroutine, so the throw becomes the
    // failure of the task instead of leaving the call directly.
    co_return 0;
  });
  {
    ProviderContainer c;
    auto sub = c.listen<AsyncValue<std::int64_t>>(flaky, [](const auto&, const auto&) {});
    failUntil = 3;
    c.invalidate(flaky);
    drainEvents();
    // The first build (before failUntil was set) succeeded; the invalidated one fails and is retried twice more.
    ASSERT_TRUE(c.read(flaky).hasError());
    // One millisecond short of the first wait: the calls stay at 2, and the next step of 1 ms
    // triggers the third.
    clock.advance(std::chrono::milliseconds(199));
    drainEvents();
    EXPECT_EQ(calls, 2);
    clock.advance(std::chrono::milliseconds(1));
    drainEvents();
    EXPECT_EQ(calls, 3);
    clock.advance(std::chrono::milliseconds(400));
    drainEvents();
    ASSERT_TRUE(c.read(flaky).hasData());
    // Call 1 is the first build and call 2 the invalidated one, both at 0. Calls 2 and 3 fail, so
    // retries follow after 200 and after a further 400 ms, and call 4 at 600 succeeds.
    EXPECT_EQ(at, (std::vector<std::int64_t>{0, 0, 200, 600}));

    // Failing for good: ten retries, then it stays failed with nothing left on the clock.
    calls = 0;
    at.clear();
    failUntil = 1000;
    c.invalidate(flaky);
    // The ten waits add up to 6200 + 5 * 6400 = 38200 ms, so two minutes pass the last retry with
    // room to spare.
    clock.advance(std::chrono::minutes(2));
    drainEvents();
    // The invalidated build plus ten retries.
    EXPECT_EQ(calls, 11);
    EXPECT_TRUE(c.read(flaky).hasError());
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // A watched change makes it again with a fresh count: the first retry waits 200 ms again.
    calls = 0;
    at.clear();
    c.notifier(counterProvider)->setState(std::int64_t{5});
    // Far enough for the retry at 200 ms but not for the next one, due 400 ms after it, so exactly
    // two calls are recorded.
    clock.advance(std::chrono::milliseconds(300));
    drainEvents();
    ASSERT_EQ(at.size(), 2u);
    EXPECT_EQ(at[1] - at[0], 200);
    failUntil = 0;
    // Moves to 700 ms after the change, past the retry due at 600, which now succeeds and returns
    // the counter's 5.
    clock.advance(std::chrono::milliseconds(400));
    drainEvents();
    ASSERT_TRUE(c.read(flaky).hasData());
    EXPECT_EQ(*c.read(flaky).valueOrNull(), 5);

    calls = 0;
    auto plainSub = c.listen<AsyncValue<std::int64_t>>(plain, [](const auto&, const auto&) {});
    clock.advance(std::chrono::minutes(1));
    drainEvents();
    // Without a policy a minute of clock time brings no second attempt.
    EXPECT_EQ(calls, 1);
    EXPECT_TRUE(c.read(plain).hasError());
  }
  clock.advance(std::chrono::minutes(1));  // timers of a gone container find nothing
  // The clock is a local of this test, so the application must stop using it before the test
  // returns.
  setAppClock(nullptr);
}

TEST_F(ContainerTest, RollbackRestoresAndReportsTheFailure) {
  ProviderContainer c;
  auto n = c.notifier(namesProvider);
  const List<std::string> before{"a"};
  n->setState(before);
  n->setState(List<std::string>{"a", "b"});
  // The failure is a returned value and not an exception, so a rollback has to follow from the
  // content of the result.
  auto failing = []() -> QCoro::Task<std::expected<int, std::string>> { co_return std::unexpected(std::string("disk")); };
  auto result = QCoro::waitFor(runWithRollback<std::expected<int, std::string>, List<std::string>>(
      failing(), [n](const List<std::string>& previous) { n->setState(previous); }, before));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(), "disk");
  EXPECT_EQ(c.read(namesProvider), before);
}

TEST_F(ContainerTest, PropertyNotifiesOncePerAnnouncedChange) {
  Provider<bool> big("big", Lifetime::released,
                     [](Ref& ref) { return ref.watch(counterProvider.select([](const std::int64_t& v) { return v > 5; })); });
  ProviderContainer c;
  // Binds a provider to a Qt property; the function turns the state into the QVariant that the
  // property hands out.
  ProviderProperty property(c, ProviderOf<bool>(big), std::function<QVariant(const bool&)>([](const bool& b) { return QVariant(b); }));
  QSignalSpy spy(&property, &ProviderProperty::valueChanged);
  auto n = c.notifier(counterProvider);
  n->setState(std::int64_t{1});
  n->setState(std::int64_t{2});
  // 1 and 2 both leave v > 5 false, so the derived state does not change and no signal is sent.
  EXPECT_EQ(spy.count(), 0);
  n->setState(std::int64_t{6});
  EXPECT_EQ(spy.count(), 1);
  EXPECT_EQ(property.value(), QVariant(true));
  n->setState(std::int64_t{7});
  n->setState(std::int64_t{0});
  // 6 switched the value on, 7 left it alone and 0 switched it off, which makes two signals for
  // five assignments.
  EXPECT_EQ(spy.count(), 2);
  // Reads through Qt's property system by name, the way a binding does, and not through the
  // getter.
  EXPECT_EQ(property.property("value"), QVariant(false));
}

// An asynchronous notifier whose build the test steers: it fails while `failing` holds, else waits for `gate`.
struct AsyncScript {
  int builds = 0;
  bool failing = false;
  std::shared_ptr<Signal> gate;
};
// The provider creates its notifiers itself, so the test cannot hand them the script and uses this
// pointer. It must be set before a build of Steered runs and may be cleared only after the
// container is gone.
AsyncScript* asyncScript = nullptr;

class Steered : public AsyncNotifier<std::int64_t> {
 public:
  QCoro::Task<std::int64_t> buildAsync(Ref& ref) override {
    const std::int64_t base = ref.watch(counterProvider);
    // Counted ahead of the failure, so failed attempts and retries show up in the number.
    ++asyncScript->builds;
    if (asyncScript->failing) throw std::runtime_error("down");
    // A copy owned by this build, so replacing or resetting the script's gate does not affect a
    // build that is already waiting.
    auto gate = asyncScript->gate;
    if (gate) {
      Signal::Awaiter wait(gate, nullptr, std::nullopt);
      co_await wait;
    }
    co_return base + 100;
  }
};
const AsyncNotifierProvider<Steered> steeredProvider("steeredProvider", Lifetime::kept);
// Same notifier and script as steeredProvider; its policy refuses a wait for whatever failure it
// is given.
const AsyncNotifierProvider<Steered> steeredNoRetry(
    "steeredNoRetry", Lifetime::kept, [](int, std::exception_ptr) -> std::optional<std::chrono::milliseconds> {
      return std::nullopt;
    });

// Awaits a task in the background and returns at once with a slot that is empty until the task
// gives its value. On a failure the slot stays empty and the message goes to error, if one was
// passed.
template <class T>
std::shared_ptr<std::optional<T>> collect(QCoro::Task<T> task, std::shared_ptr<std::string> error = nullptr) {
  auto out = std::make_shared<std::optional<T>>();
  // Has no captures and takes everything as parameters: those are copied into the coroutine's
  // frame, while captures would end with this temporary lambda as soon as the task suspends.
  [](QCoro::Task<T> t, std::shared_ptr<std::optional<T>> o, std::shared_ptr<std::string> e) -> QCoro::Task<void> {
    try {
      *o = co_await std::move(t);
    } catch (const std::exception& x) {
      if (e) *e = x.what();
    }
  }(std::move(task), out, error);
  return out;
}

// Waiters of a build hear its outcome; data assigned meanwhile answers them; a failed build is retried by the
// default policy (from 200 ms, doubling) unless its provider's policy says no.
TEST_F(ContainerTest, AnAsyncNotifierIsAwaitedAndRetriedByItsPolicy) {
  VirtualClock clock;
  setAppClock(&clock);
  AsyncScript script;
  asyncScript = &script;
  script.gate = Signal::make();
  {
    ProviderContainer c;
    EXPECT_TRUE(c.read(steeredProvider).isLoading());
    auto n = c.notifier(steeredProvider);
    auto first = collect(n->future());
    // A second waiter on the same pending build; one completed gate has to answer both.
    auto second = collect(n->future());
    EXPECT_FALSE(*first);
    // Lets the suspended build go on; its result is the counter's 0 plus 100.
    script.gate->complete({});
    drainEvents();
    EXPECT_EQ(*first, std::optional<std::int64_t>(100));
    EXPECT_EQ(*second, std::optional<std::int64_t>(100));
    EXPECT_EQ(*c.read(steeredProvider).valueOrNull(), 100);

    // A build made again carries the previous data while it loads; an assignment answers its waiters.
    script.gate = Signal::make();
    // Done after the new gate is in place, so the re-made build waits on it and the state stays
    // loading until the test decides.
    c.notifier(counterProvider)->setState(std::int64_t{1});
    const auto loading = c.read(steeredProvider);
    EXPECT_TRUE(loading.isLoading());
    EXPECT_EQ(*loading.valueOrNull(), 100);
    auto n2 = c.notifier(steeredProvider);
    auto waiting = collect(n2->future());
    // Answers the waiter straight away, without events being drained and while the build is still
    // held at its gate.
    n2->setValue(7);
    EXPECT_EQ(*waiting, std::optional<std::int64_t>(7));
    // The overtaken build now finishes with 1 + 100 = 101, which has to be dropped in favour of
    // the assigned 7.
    script.gate->complete({});
    drainEvents();
    EXPECT_EQ(*c.read(steeredProvider).valueOrNull(), 7) << "the late build result does not overwrite";

    // Failing: awaited failure, then retries after 200 and 400 ms on the application clock.
    script.gate.reset();
    script.failing = true;
    script.builds = 0;
    c.invalidate(steeredProvider);
    auto failure = std::make_shared<std::string>();
    auto failed = collect(c.notifier(steeredProvider)->future(), failure);
    EXPECT_EQ(*failure, "down");
    EXPECT_TRUE(c.read(steeredProvider).hasError());
    clock.advance(std::chrono::milliseconds(199));
    // Still the first failed build: 199 ms is short of the 200 ms wait.
    EXPECT_EQ(script.builds, 1);
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(script.builds, 2);
    clock.advance(std::chrono::milliseconds(399));
    EXPECT_EQ(script.builds, 2);
    // Changed 1 ms before the second retry is due, so that the third build is the one that
    // succeeds.
    script.failing = false;
    clock.advance(std::chrono::milliseconds(1));
    EXPECT_EQ(script.builds, 3);
    // The counter is still 1, so the successful retry gives 1 + 100 = 101, and no further timer
    // remains.
    EXPECT_EQ(*c.read(steeredProvider).valueOrNull(), 101);
    EXPECT_EQ(clock.pendingTimers(), 0u);

    // A policy of no retry leaves the failure standing.
    script.failing = true;
    script.builds = 0;
    EXPECT_TRUE(c.read(steeredNoRetry).hasError());
    clock.advance(std::chrono::seconds(30));
    // The one build is the read that made the state; thirty seconds would have covered several
    // retries of the default policy.
    EXPECT_EQ(script.builds, 1);
    EXPECT_TRUE(c.read(steeredNoRetry).hasError());
  }
  // Cleared after the container's block has ended, since a build started by the container would
  // follow this pointer.
  asyncScript = nullptr;
  setAppClock(nullptr);
}

}  // namespace
}  // namespace tarvolen::state
