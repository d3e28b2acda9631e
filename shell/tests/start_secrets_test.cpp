// The secrets the shell starts with leave its environment (and so every process it launches later)
// at once; the backend's secret still follows the common rule, the others wait for the backend child.
#include <gtest/gtest.h>

#include <cstdlib>

#include "nuvolet/start_secrets.hpp"
#include "temp_data_home.hpp"

namespace nuvolet {
namespace {

class StartSecretsTest : public testing::TempDataHome {};

TEST_F(StartSecretsTest, TakenOutOfTheEnvironmentAndKeptForTheirUses) {
  testing::SavedEnv saved[] = {testing::SavedEnv("NUVOLET_BACKEND_TOKEN"), testing::SavedEnv("NUVOLET_LLM_API_KEY"),
                               testing::SavedEnv("NUVOLET_TTS_API_KEY"), testing::SavedEnv("NUVOLET_STT_API_KEY")};
  ::setenv("NUVOLET_BACKEND_TOKEN", "from-the-environment-0123", 1);
  ::setenv("NUVOLET_LLM_API_KEY", "sk-llm", 1);
  ::setenv("NUVOLET_STT_API_KEY", "sk-stt", 1);
  ::unsetenv("NUVOLET_TTS_API_KEY");
  const StartSecrets secrets = take_start_secrets();
  for (const char* name : kSecretVariables) EXPECT_EQ(std::getenv(name), nullptr) << name;
  EXPECT_EQ(secrets.backend_token, "from-the-environment-0123");
  EXPECT_EQ(secrets.backend_environment,
            (std::vector<std::pair<std::string, std::string>>{{"NUVOLET_LLM_API_KEY", "sk-llm"}, {"NUVOLET_STT_API_KEY", "sk-stt"}}));
  const common::BackendToken token = start_backend_token(secrets);
  ASSERT_TRUE(token.ok) << token.error;
  EXPECT_EQ(token.token, "from-the-environment-0123");

  // Without the variable the data folder's file holds it, as for the backend.
  const common::BackendToken from_file = start_backend_token(take_start_secrets());
  ASSERT_TRUE(from_file.ok) << from_file.error;
  EXPECT_EQ(from_file.token.size(), 64u);
}

}  // namespace
}  // namespace nuvolet
