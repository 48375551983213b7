#include <gtest/gtest.h>
TEST(Vpn, placeholder) {}
