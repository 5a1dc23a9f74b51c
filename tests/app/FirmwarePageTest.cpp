// Placeholder: the page tests come with the page.
#include <gtest/gtest.h>
