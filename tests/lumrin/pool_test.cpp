// Pool behaviour that needs no server: a pool asked for under a context
// that has already ended.
#include "lumrin/pool.h"

#include <gtest/gtest.h>

#include "lumrin/endpoint.h"

namespace lpa::lumrin {
namespace {

TEST(CreatePool, EndedContextMakesNoPool) {
  auto ctx = Context::background().withCancel();
  ctx.cancel();
  ConnSettings settings;
  auto p = createPool(ctx, settings);
  ASSERT_FALSE(p.isOk());
  EXPECT_EQ(p.error().message, "error opening connection to Lumrin: context canceled");
  EXPECT_TRUE(createPool(Context::background(), settings).isOk());
}

}  // namespace
}  // namespace lpa::lumrin
