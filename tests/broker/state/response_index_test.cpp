// The settled-reply index the custodian owns: eviction by least recent
// commit, with the retired conversations remembered.

#include "broker/state/response_index.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

namespace rindex = broker::conversation_store;

// Ages count by commit, not by first insertion. The loop leaves conv_0 oldest, and committing it
// again replaces its entry, so the total stays at 256 * 3 = 768 bytes and conv_1 is next to go
// when conv_256 arrives.
TEST(ConversationResponseIndex, TheLeastRecentlyCommittedConversationIsEvicted) {
  rindex::ConversationResponseIndex index;
  auto key = [](int i) { return rindex::ConversationKey{"acct", "dev", "conv_" + std::to_string(i)}; };
  auto with_reply = [] {
    rindex::ResponseEntry e;
    e.insert("r", {"t", std::make_shared<const std::string>("abc")});
    return e;
  };
  for (int i = 0; i < 256; ++i) index.commit(key(i), with_reply());
  index.commit(key(0), with_reply());  // now the most recent
  EXPECT_EQ(index.total_excerpt_bytes(), 256u * 3);
  index.commit(key(256), with_reply());
  EXPECT_EQ(index.size(), 256u);
  EXPECT_FALSE(index.find(key(1))) << "the least recently committed";
  EXPECT_TRUE(index.retired(key(1)));
  EXPECT_TRUE(index.find(key(0)));
  EXPECT_EQ(index.total_excerpt_bytes(), 256u * 3);
  // An entry without replies counts too: conv_1 leaves the retired set, and the full index gives
  // up conv_2 for it.
  index.commit(key(1), {});
  EXPECT_FALSE(index.retired(key(1))) << "back in";
  EXPECT_TRUE(index.retired(key(2)));
}

}  // namespace
