/*
 * Drives RequestLife, which carries one request through its tries, without a network. The tests
 * hand it events (a try ended, a redirect, a wait due, a drop asked) and check the CallStep it
 * returns along with its state, its counters and the notices told. Rules supplies the retry policy
 * over a clock that never sleeps, so waits are compared as plain numbers. Order counts: after a
 * step of wait, the tests feed WaitDue before they end the next try. The last test turns to
 * StallWatch instead and feeds it made-up byte counts through a TryRecord.
 */
#include "http/errors.hpp"
#include "http/request_life.hpp"
#include "http/stall_watch.hpp"
#include "http/transfer.hpp"

#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace dorvs {
namespace {

using std::chrono::milliseconds;

const std::string url = "https://s.example.com/storage/v1/object/dorv/a.json";
// The notices name the request by this and not by its URL.
const std::string subject = "a.json";

// A request's rules with a policy of `retries` whose waits are all a whole second and whose
// notices are kept.
struct Rules {
  // The notice callback captures this, so a Rules has to stay where it was built: a copy's policy
  // would go on writing into the notices of the first one.
  explicit Rules(int retries, LostResponse lost = LostResponse::passing)
      : lostResponse(lost),
        policy(retries, clock(), [this](const std::string& line) { notices.push_back(line); }) {}

  // With the random factor fixed at 1.0 the waits come out unscaled, 1000 ms and then 2000 ms. The
  // sleep does nothing, as the wait is read from the CallStep.
  static RetryClock clock() {
    return {[] { return std::chrono::system_clock::time_point{}; }, [] { return 1.0; },
            [](milliseconds) {}};
  }
  // Made anew for each event. The notices still gather in this Rules, because the policy's
  // callback pushes them here.
  CallRules rules() const { return {url, subject, lostResponse, policy}; }

  LostResponse lostResponse;
  // Declared before policy, whose callback writes here, so it is built before the policy and
  // destroyed after it.
  std::vector<std::string> notices;
  RetryPolicy policy;
};

// A try that ended without a response. The resends keep their default, and a test that needs some
// sets them on the returned value.
TryEnd failed(TryClass outcome, const std::string& whatFailed = "Connection reset by peer") {
  TryEnd end;
  end.outcome = outcome;
  end.failure = std::make_exception_ptr(TransportError(whatFailed, url));
  end.whatFailed = whatFailed;
  return end;
}

// A try that ended with a response. The failure stays empty even for a 503, and the class is the
// caller's choice: it is not derived from the status.
TryEnd response(int status, TryClass outcome) {
  TryEnd end;
  end.outcome = outcome;
  end.response = HttpResponse{status, {}, {}};
  end.whatFailed = "HTTP " + std::to_string(status);
  return end;
}

// Ends whatever is on the wire, be it a try of the request or the HEAD that asks about a lost
// response, and returns the step that follows.
CallStep ended(RequestLife& life, Rules& rules, TryEnd end) {
  return life.onEvent(TryEnded{std::move(end)}, rules.rules());
}

// An unprocessed try goes out again at once, with no wait and no notice, and tried() stays at 1
// through all five. Only the sixth such end comes under the policy of 2 retries.
TEST(RequestLifeTest, SendsATryThePeerNeverTookUpAgainFreshFiveTimesThenSpendsARetry) {
  Rules rules(2);
  RequestLife life(url, RequestLife::Start::now);
  // Five, and no more: the count itself is what is tested.
  for (int resend = 0; resend < 5; ++resend) {
    // Read before the try ends, so it is 5 on the first pass and 1 on the last.
    EXPECT_EQ(life.freeResendsLeft(), 5 - resend);
    const auto step = ended(life, rules, failed(TryClass::unprocessed, "GOAWAY"));
    EXPECT_EQ(step.action, CallAction::launchFresh) << resend;
    EXPECT_EQ(life.state(), CallState::onTheWire);
    EXPECT_EQ(life.tried(), 1);
  }
  EXPECT_TRUE(rules.notices.empty());
  // The sixth is a passing failure like any other, and the free resends stay spent.
  auto step = ended(life, rules, failed(TryClass::unprocessed, "GOAWAY"));
  EXPECT_EQ(step.action, CallAction::wait);
  EXPECT_EQ(step.wait, milliseconds(1000));
  EXPECT_EQ(life.state(), CallState::waitingToTryAgain);
  EXPECT_EQ(life.onEvent(WaitDue{}, rules.rules()).action, CallAction::launch);
  // The second try gets no new free resends, so its first failure already waits: 1 s doubled is
  // the 2.0 s of the notice.
  step = ended(life, rules, failed(TryClass::unprocessed, "GOAWAY"));
  EXPECT_EQ(step.action, CallAction::wait);
  EXPECT_EQ(rules.notices, (std::vector<std::string>{
                               "a.json: GOAWAY; trying again in 1.0 s (1 of 2)",
                               "a.json: GOAWAY; trying again in 2.0 s (2 of 2)",
                           }));
}

// Resends made inside libcurl draw on the same five as the fresh launches do. A passing end takes
// none itself, since it spends a retry instead.
TEST(RequestLifeTest, CountsTheResendsLibcurlMadeOfATryAmongTheFreeOnes) {
  const struct {
    const char* name;
    TryClass outcome;
  } cases[] = {{"then unprocessed", TryClass::unprocessed}, {"then passing", TryClass::passing}};
  for (const auto& c : cases) {
    Rules rules(1);
    RequestLife life(url, RequestLife::Start::now);
    // A kept connection died three times under the try: libcurl sent it four times.
    auto lost = failed(c.outcome, "Empty reply from server");
    lost.resends = 3;
    auto step = ended(life, rules, std::move(lost));
    // 5 - 3 leaves 2, and the unprocessed end takes one more for its own fresh launch, which
    // leaves 1.
    const int left = c.outcome == TryClass::unprocessed ? 1 : 2;
    EXPECT_EQ(life.freeResendsLeft(), left) << c.name;
    if (c.outcome == TryClass::passing) {
      EXPECT_EQ(step.action, CallAction::wait) << c.name;
      continue;
    }
    EXPECT_EQ(step.action, CallAction::launchFresh) << c.name;
    // Takes the last free resend, so the same end once more has to wait.
    step = ended(life, rules, failed(TryClass::unprocessed, "Empty reply from server"));
    EXPECT_EQ(step.action, CallAction::launchFresh) << c.name;
    step = ended(life, rules, failed(TryClass::unprocessed, "Empty reply from server"));
    EXPECT_EQ(step.action, CallAction::wait) << c.name;
    EXPECT_EQ(life.freeResendsLeft(), 0) << c.name;
  }
  // More resends than are left spend them all, and no more.
  Rules rules(0);
  RequestLife life(url, RequestLife::Start::now);
  auto many = failed(TryClass::unprocessed);
  // Nine against five: the count stops at 0 instead of going to -4, and with no retries allowed
  // the request finishes.
  many.resends = 9;
  EXPECT_EQ(ended(life, rules, std::move(many)).action, CallAction::finish);
  EXPECT_EQ(life.freeResendsLeft(), 0);
}

// After a lost response the request asks with a HEAD whether its target is there. A 200 settles it
// as done, while the other ends tried here count as a failure of the request and spend one of its
// 3 retries.
TEST(RequestLifeTest, AsksTheTargetOfALostResponseAndTakesOnly200AsFound) {
  struct Case {
    const char* name;
    std::optional<TryEnd> headEnd; // none: the HEAD itself failed
    bool found;
  };
  std::vector<Case> cases;
  cases.push_back({"200", response(200, TryClass::responded), true});
  cases.push_back({"204", response(204, TryClass::responded), false});
  cases.push_back({"404", response(404, TryClass::responded), false});
  cases.push_back({"400 as for a missing object", response(400, TryClass::responded), false});
  cases.push_back({"503", response(503, TryClass::passing), false});
  cases.push_back({"failed", std::nullopt, false});
  for (auto& c : cases) {
    Rules rules(3, LostResponse::askTarget);
    RequestLife life(url, RequestLife::Start::now);
    // The redirect comes first so that the place the try went to differs from the request's URL,
    // and the test can tell which of the two is asked.
    life.onEvent(Redirected{url + "?moved"}, rules.rules());
    auto step = ended(life, rules, failed(TryClass::responseLost, "Stream closed with NO_ERROR"));
    EXPECT_EQ(step.action, CallAction::askTarget) << c.name;
    EXPECT_EQ(life.state(), CallState::askingTarget) << c.name;
    EXPECT_EQ(life.target(), url + "?moved") << c.name; // where the lost try went
    // The question starts with a count of its own: the redirect followed before it is not charged
    // to it.
    EXPECT_EQ(life.redirects(), 0) << c.name;
    // The life is in askingTarget, so this end is read as the answer to the question and not as
    // another try.
    step = ended(life, rules, c.headEnd ? *c.headEnd : failed(TryClass::passing));
    if (c.found) {
      EXPECT_EQ(step.action, CallAction::finish) << c.name;
      // The finish carries targetFound in place of a failure, and no retry is spent.
      EXPECT_TRUE(step.end.targetFound) << c.name;
      EXPECT_FALSE(step.end.failure) << c.name;
      EXPECT_TRUE(rules.notices.empty()) << c.name;
      continue;
    }
    // The POST failed in a passing way, as the lost try tells it.
    EXPECT_EQ(step.action, CallAction::wait) << c.name;
    // The redirect is forgotten: the next try goes to the request's own URL.
    EXPECT_EQ(life.target(), url) << c.name;
    EXPECT_EQ(rules.notices, std::vector<std::string>{"a.json: Stream closed with NO_ERROR; "
                                                      "trying again in 1.0 s (1 of 3)"})
        << c.name;
  }
}

// Under LostResponse::passing no HEAD is asked for. The end goes straight to the policy, which
// with 0 retries hands back the try's own failure and words.
TEST(RequestLifeTest, TakesALostResponseAsPassingWhenTheRequestDoesNotAsk) {
  Rules rules(0);
  RequestLife life(url, RequestLife::Start::now);
  const auto step = ended(life, rules, failed(TryClass::responseLost, "closed with NO_ERROR"));
  EXPECT_EQ(step.action, CallAction::finish);
  EXPECT_TRUE(step.end.failure);
  EXPECT_EQ(step.end.whatFailed, "closed with NO_ERROR");
  EXPECT_TRUE(rules.notices.empty()); // no retries were allowed: no "no tries left"
}

// After such a drop the try runs on, and its end is final whatever the class: no retry for
// passing, no free resend for unprocessed and no HEAD for responseLost, though these rules would
// otherwise allow each of them.
TEST(RequestLifeTest, EndsWithTheTryOnTheWireOnceItsBodyWentOutWholeBeforeADrop) {
  for (const auto outcome :
       {TryClass::passing, TryClass::unprocessed, TryClass::responseLost, TryClass::lasting}) {
    Rules rules(3, LostResponse::askTarget);
    RequestLife life(url, RequestLife::Start::now);
    EXPECT_EQ(life.onEvent(DropAsked{true}, rules.rules()).action, CallAction::none);
    EXPECT_EQ(life.state(), CallState::onLastTry);
    // Asked again, by a later failure elsewhere, it still runs on to its end.
    EXPECT_EQ(life.onEvent(DropAsked{true}, rules.rules()).action, CallAction::none);
    EXPECT_EQ(life.state(), CallState::onLastTry);
    // A redirect of the last try is still followed.
    EXPECT_EQ(life.onEvent(Redirected{url + "?b"}, rules.rules()).action, CallAction::launch);
    EXPECT_EQ(life.state(), CallState::onLastTry);
    const auto step = ended(life, rules, failed(outcome));
    EXPECT_EQ(step.action, CallAction::finish);
    EXPECT_TRUE(step.end.failure);
    EXPECT_EQ(life.state(), CallState::ended);
    EXPECT_TRUE(rules.notices.empty()); // neither "trying again" nor "no tries left"
  }
}

// A drop spares only a try on the wire whose body went out whole. The last three requests are
// given DropAsked{true} as well, which shows that the flag alone is not enough: the state has to
// be right too.
TEST(RequestLifeTest, CutsOffADroppedRequestUnlessItsBodyWentOutWhileOnTheWire) {
  Rules rules(3, LostResponse::askTarget);
  RequestLife onTheWire(url, RequestLife::Start::now);
  EXPECT_EQ(onTheWire.onEvent(DropAsked{false}, rules.rules()).action, CallAction::cutOff);

  RequestLife heldBack(url, RequestLife::Start::heldBack);
  EXPECT_EQ(heldBack.state(), CallState::waitingToStart);
  EXPECT_EQ(heldBack.onEvent(DropAsked{true}, rules.rules()).action, CallAction::cutOff);

  RequestLife waiting(url, RequestLife::Start::now);
  ended(waiting, rules, failed(TryClass::passing));
  EXPECT_EQ(waiting.state(), CallState::waitingToTryAgain);
  EXPECT_EQ(waiting.onEvent(DropAsked{true}, rules.rules()).action, CallAction::cutOff);

  // A question about a lost response stands for a request whose outcome is not known.
  RequestLife asking(url, RequestLife::Start::now);
  // The askTarget rule turns this end into a question, so the drop finds the life in askingTarget.
  ended(asking, rules, failed(TryClass::responseLost));
  EXPECT_EQ(asking.onEvent(DropAsked{true}, rules.rules()).action, CallAction::cutOff);
  EXPECT_EQ(asking.state(), CallState::ended);
}

// Plays each policy through to its end. The last try finishes with the 503 response itself, so the
// caller still gets the status after the retries are used up.
TEST(RequestLifeTest, TellsNoTriesLeftOnlyWhenRetriesWereAllowed) {
  struct Case {
    int retries;
    std::vector<std::string> notices;
  };
  const std::vector<Case> cases = {
      {0, {}},
      {1,
       {"a.json: HTTP 503; trying again in 1.0 s (1 of 1)",
        "a.json: HTTP 503; no tries left (1 tried again)"}},
      {2,
       {"a.json: HTTP 503; trying again in 1.0 s (1 of 2)",
        "a.json: HTTP 503; trying again in 2.0 s (2 of 2)",
        "a.json: HTTP 503; no tries left (2 tried again)"}},
  };
  for (const auto& c : cases) {
    Rules rules(c.retries);
    RequestLife life(url, RequestLife::Start::now);
    CallStep step;
    // The bound is inclusive because the first try is not a retry: 2 retries make 3 tries, with a
    // wait after the first two.
    for (int tries = 0; tries <= c.retries; ++tries) {
      step = ended(life, rules, response(503, TryClass::passing));
      if (step.action == CallAction::wait) {
        // Puts the next try on the wire. Without it the next end would arrive in the middle of a
        // wait.
        life.onEvent(WaitDue{}, rules.rules());
      }
    }
    EXPECT_EQ(step.action, CallAction::finish) << c.retries;
    // An ASSERT, since the next line reads through the optional.
    ASSERT_TRUE(step.end.response) << c.retries;
    EXPECT_EQ(step.end.response->status, 503);
    EXPECT_EQ(step.end.whatFailed, "HTTP 503");
    EXPECT_EQ(rules.notices, c.notices) << c.retries;
  }
}

// Three retries are allowed here, yet neither end uses one.
TEST(RequestLifeTest, FinishesAtOnceWithAResponseOrALastingFailure) {
  Rules rules(3);
  RequestLife stored(url, RequestLife::Start::now);
  auto step = ended(stored, rules, response(200, TryClass::responded));
  EXPECT_EQ(step.action, CallAction::finish);
  EXPECT_EQ(step.end.response->status, 200);

  RequestLife refused(url, RequestLife::Start::now);
  step = ended(refused, rules, failed(TryClass::lasting, "certificate"));
  EXPECT_EQ(step.action, CallAction::finish);
  EXPECT_EQ(step.end.whatFailed, "certificate");
  EXPECT_TRUE(rules.notices.empty());
}

// Redirects belong to a try and not to the request. Two of them lead to ?2, and the 429 sets the
// count back to 0 and the target back to the plain URL as soon as the wait begins.
TEST(RequestLifeTest, StartsEachNewTryAtTheRequestsURLWithItsRedirectsCountedAgain) {
  Rules rules(3);
  RequestLife life(url, RequestLife::Start::heldBack);
  // A held-back request is started by the same event that ends a wait. This start is not counted
  // as a retry.
  EXPECT_EQ(life.onEvent(WaitDue{}, rules.rules()).action, CallAction::launch);
  EXPECT_EQ(life.state(), CallState::onTheWire);
  life.onEvent(Redirected{url + "?1"}, rules.rules());
  life.onEvent(Redirected{url + "?2"}, rules.rules());
  EXPECT_EQ(life.redirects(), 2);
  EXPECT_EQ(life.target(), url + "?2");
  EXPECT_EQ(ended(life, rules, response(429, TryClass::passing)).action, CallAction::wait);
  EXPECT_EQ(life.redirects(), 0);
  EXPECT_EQ(life.target(), url);
  // Already the number of the coming try, though that one starts only with the next WaitDue.
  EXPECT_EQ(life.tried(), 2);
  // A wait due while no wait is on changes nothing.
  EXPECT_EQ(life.onEvent(WaitDue{}, rules.rules()).action, CallAction::launch);
  EXPECT_EQ(life.onEvent(WaitDue{}, rules.rules()).action, CallAction::none);
}

// The header's 7 s take the place of the 1 s that a first retry would otherwise wait.
TEST(RequestLifeTest, FollowsRetryAfterForTheWait) {
  Rules rules(3);
  RequestLife life(url, RequestLife::Start::now);
  auto busy = response(503, TryClass::passing);
  busy.retryAfter = "7";
  const auto step = ended(life, rules, std::move(busy));
  EXPECT_EQ(step.wait, milliseconds(7000));
  EXPECT_EQ(rules.notices,
            std::vector<std::string>{"a.json: HTTP 503; trying again in 7.0 s (1 of 3)"});
}

// Feeds a try's byte count one look at a time and the watch one check each half second;
// returns the phase that stalled, if any.
std::optional<ExchangePhase> stallOf(const std::vector<TransferSample>& looks,
                                     std::uint64_t bodyLength, bool multiplexed) {
  const StallWatch::Clock::time_point start{};
  // A span of 2 s covers four checks, so ten looks are enough for a stall to show.
  TryRecord thisTry(std::chrono::seconds(2));
  thisTry.watch.startSending(start);
  for (std::size_t i = 0; i < looks.size(); ++i) {
    // Has to come before the check, which judges the count in thisTry.moved that this call brings
    // up to date.
    countMovedBytes(thisTry, looks[i], bodyLength, multiplexed);
    const auto now = start + milliseconds(500) * static_cast<int>(i + 1);
    if (auto phase = thisTry.watch.check(now, thisTry.moved)) {
      return phase;
    }
  }
  return std::nullopt;
}

// Over a multiplexed connection the socket's counters include the traffic of other streams, so
// they prove nothing about this one. The held stream stays at 65535 bytes while the socket gains
// 100000 at each look: a stall if multiplexed, progress if not.
TEST(RequestLifeTest, CountsAHeldFlowControlWindowAsAStall) {
  // The stream's window is held at 64 KiB while the connection's other streams move on.
  std::vector<TransferSample> held;
  std::vector<TransferSample> moving;
  for (std::uint64_t i = 1; i <= 10; ++i) {
    held.push_back({65535, SocketCounters{i * 100000, 0, 0}});
    moving.push_back({i * 65535, SocketCounters{i * 100000, 0, 0}});
  }
  // 10 MiB is far more than the 655350 bytes that the ten looks reach, so the body is unfinished
  // throughout and the phase stays sending.
  const std::uint64_t body = 10 * 1024 * 1024;
  EXPECT_EQ(stallOf(held, body, true), ExchangePhase::sending);
  EXPECT_EQ(stallOf(moving, body, true), std::nullopt);
  // Over a connection of its own the socket's counters are the request's.
  EXPECT_EQ(stallOf(held, body, false), std::nullopt);
  // A stall may pass on the next try.
  EXPECT_EQ(classOfStop(OwnStop::deadline), TryClass::passing);
}

} // namespace
} // namespace dorvs
