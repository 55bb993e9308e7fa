// Placeholder so the frame's suite runs; replaced by the area tests.
#include <gtest/gtest.h>

TEST(Frame, Builds) {
    SUCCEED();
}
