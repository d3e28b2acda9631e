#include "nuvolet/event_mailbox.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nuvolet {
namespace {

using Scripts = std::vector<std::string>;

TEST(EventMailbox, HoldsEventsForAWindowNeverLoadedUntilItsDocumentStarts) {
  EventMailbox mailbox;
  EXPECT_FALSE(mailbox.listening("chat"));
  EXPECT_TRUE(mailbox.hold("chat", "seed"));
  EXPECT_TRUE(mailbox.hold("chat", "switch"));
  EXPECT_TRUE(mailbox.hold("settings", "refresh"));
  EXPECT_EQ(mailbox.started("chat"), (Scripts{"seed", "switch"}));
  EXPECT_TRUE(mailbox.listening("chat"));
  // A started document takes its events at once; the others still wait.
  EXPECT_FALSE(mailbox.hold("chat", "later"));
  EXPECT_FALSE(mailbox.listening("settings"));
  EXPECT_EQ(mailbox.started("settings"), (Scripts{"refresh"}));
  EXPECT_EQ(mailbox.started("settings"), Scripts{});
}

TEST(EventMailbox, ANewLoadHoldsEventsAgainUntilThatDocumentStarts) {
  EventMailbox mailbox;
  mailbox.loading("main");
  EXPECT_TRUE(mailbox.hold("main", "early"));
  EXPECT_EQ(mailbox.started("main"), Scripts{"early"});
  mailbox.loading("main");  // reloaded: the new document has no listeners yet
  EXPECT_FALSE(mailbox.listening("main"));
  EXPECT_TRUE(mailbox.hold("main", "during reload"));
  EXPECT_EQ(mailbox.started("main"), Scripts{"during reload"});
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
