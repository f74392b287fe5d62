// The queue between the line and a publisher: the oldest go when it is full
// and are counted; messages put back keep their place in front.
#include "publish/publish_queue.h"

#include <gtest/gtest.h>
#include <poll.h>

#include <string>
#include <vector>

namespace kvtool {
namespace {

QueuedMessage message(int number) {
    return {"t", std::to_string(number), false};
}

std::vector<std::string> payloads(const std::vector<QueuedMessage>& messages) {
    std::vector<std::string> texts;
    for (const QueuedMessage& m : messages) texts.push_back(m.payload);
    return texts;
}

bool readable(int fd) {
    pollfd entry{fd, POLLIN, 0};
    return ::poll(&entry, 1, 0) == 1;
}

TEST(PublishQueue, AFullQueueDropsTheOldestAndCountsThem) {
    PublishQueue queue(3);
    for (int number = 1; number <= 5; ++number) queue.push(message(number));
    EXPECT_EQ(queue.size(), 3u);
    EXPECT_EQ(queue.takeDropped(), 2u);
    EXPECT_EQ(queue.takeDropped(), 0u);
    EXPECT_EQ(payloads(queue.take(2)), (std::vector<std::string>{"3", "4"}));
    EXPECT_EQ(payloads(queue.take(10)), (std::vector<std::string>{"5"}));
    EXPECT_TRUE(queue.take(10).empty());
}

TEST(PublishQueue, PutBackGoesInFrontAndTheOldestGoWhenThereIsNoRoom) {
    PublishQueue queue(4);
    for (int number = 1; number <= 4; ++number) queue.push(message(number));
    std::vector<QueuedMessage> taken = queue.take(2);  // 1 and 2 in flight
    queue.push(message(5));
    queue.push(message(6));  // full again: 3 4 5 6
    EXPECT_EQ(queue.takeDropped(), 0u);
    queue.putBack(std::move(taken));
    EXPECT_EQ(queue.takeDropped(), 2u);
    EXPECT_EQ(payloads(queue.take(10)), (std::vector<std::string>{"3", "4", "5", "6"}));

    queue.push(message(7));
    std::vector<QueuedMessage> again = queue.take(1);
    queue.push(message(8));
    queue.putBack(std::move(again));
    EXPECT_EQ(payloads(queue.take(10)), (std::vector<std::string>{"7", "8"}));
}

TEST(PublishQueue, APushWakesThePollUntilCleared) {
    PublishQueue queue(2);
    EXPECT_FALSE(readable(queue.wakeDescriptor()));
    queue.push(message(1));
    queue.push(message(2));
    EXPECT_TRUE(readable(queue.wakeDescriptor()));
    queue.clearWake();
    EXPECT_FALSE(readable(queue.wakeDescriptor()));
    queue.push(message(3));
    EXPECT_TRUE(readable(queue.wakeDescriptor()));
}

}  // namespace
}  // namespace kvtool
