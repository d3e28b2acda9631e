#include "nuvolet/event_mailbox.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvolet {
namespace {

using Scripts = std::vector<std::string>;
using Delivery = EventMailbox::Delivery;

TEST(EventMailbox, HoldsEventsForAWindowNeverLoadedUntilItsDocumentStarts) {
  EventMailbox mailbox;
  EXPECT_FALSE(mailbox.listening("chat"));
  EXPECT_EQ(mailbox.hold("chat", "seed"), Delivery::held);
  EXPECT_EQ(mailbox.hold("chat", "switch"), Delivery::held);
  EXPECT_EQ(mailbox.hold("settings", "refresh"), Delivery::held);
  EXPECT_EQ(mailbox.started("chat"), (Scripts{"seed", "switch"}));
  EXPECT_TRUE(mailbox.listening("chat"));
  // A started document takes its events at once; the others still wait.
  EXPECT_EQ(mailbox.hold("chat", "later"), Delivery::now);
  EXPECT_FALSE(mailbox.listening("settings"));
  EXPECT_EQ(mailbox.started("settings"), (Scripts{"refresh"}));
  EXPECT_EQ(mailbox.started("settings"), Scripts{});
}

TEST(EventMailbox, ANewLoadHoldsEventsAgainUntilThatDocumentStarts) {
  EventMailbox mailbox;
  mailbox.loading("main");
  EXPECT_EQ(mailbox.hold("main", "early"), Delivery::held);
  EXPECT_EQ(mailbox.started("main"), Scripts{"early"});
  mailbox.loading("main");  // reloaded: the new document has no listeners yet
  EXPECT_FALSE(mailbox.listening("main"));
  EXPECT_EQ(mailbox.hold("main", "during reload"), Delivery::held);
  EXPECT_EQ(mailbox.started("main"), Scripts{"during reload"});
}

TEST(EventMailbox, BroadcastsWaitOnlyForADocumentThatIsLoading) {
  EventMailbox mailbox;
  // Not asked for: its document will read the saved files when it loads.
  EXPECT_FALSE(mailbox.asked("settings"));
  EXPECT_EQ(mailbox.hold("settings", "file saved", /*broadcast=*/true), Delivery::dropped);
  EXPECT_EQ(mailbox.hold("settings", "open", /*broadcast=*/false), Delivery::held);
  // Loading: it may have read the file before this save, so the new text must reach it.
  mailbox.loading("settings");
  EXPECT_TRUE(mailbox.asked("settings"));
  EXPECT_EQ(mailbox.hold("settings", "file saved again", /*broadcast=*/true), Delivery::held);
  EXPECT_EQ(mailbox.started("settings"), (Scripts{"open", "file saved again"}));
  EXPECT_EQ(mailbox.hold("settings", "later save", /*broadcast=*/true), Delivery::now);
}

TEST(EventMailbox, KeepsTheNewestEventsWhenAWindowHoldsTooMany) {
  EventMailbox mailbox;
  for (size_t i = 0; i < EventMailbox::kMaxHeld + 3; ++i) mailbox.hold("model", std::to_string(i));
  const Scripts held = mailbox.started("model");
  ASSERT_EQ(held.size(), EventMailbox::kMaxHeld);
  EXPECT_EQ(held.front(), "3");
  EXPECT_EQ(held.back(), std::to_string(EventMailbox::kMaxHeld + 2));
  EXPECT_EQ(mailbox.dropped(), 3u);
}

}  // namespace
}  // namespace nuvolet
