#include "support/hosted.h"

#include <unistd.h>

#include <stdexcept>

#include "formats/mock/mock.h"
#include "support/process.h"

namespace orvane::test {

std::string json_of(const Result<bridge::Response>& response) {
  if (!response) return "failed: " + response.error().chain();
  return bridge::to_json(*response).value_or("unencodable");
}

Hosted::Hosted(app::WaitMode mode, std::string token, std::vector<std::string> environment) {
  output_path = app::unique_shm_path("helper-output");
  app::LaunchOptions options;
  options.executable = host_binary();
  options.token = std::move(token);
  options.environment = std::move(environment);
  options.output_path = output_path;
  auto launched = app::HelperProcess::launch(options);
  EXPECT_TRUE(launched) << launched.error().chain();
  if (launched) helper.emplace(std::move(*launched));
  auto created = app::Dispatch::create(app::unique_shm_path("dispatch"), mode);
  EXPECT_TRUE(created) << created.error().chain();
  if (created) dispatch.emplace(std::move(*created));
  if (helper && dispatch) dispatch->attach_audio_socket(::dup(helper->audio_fd()));
}

Hosted::~Hosted() {
  regions.clear();
  dispatch.reset();
  helper.reset();
  ::unlink(output_path.c_str());
}

std::string Hosted::ask(std::uint32_t instance, const bridge::Request& request) {
  if (!helper) return "no helper";
  return json_of(helper->request(instance, request));
}

void Hosted::initialize() {
  ASSERT_EQ(ask(0, bridge::request::Initialize{dispatch->path()}), "\"Ok\"");
}

void Hosted::open_mock(std::uint32_t instance, std::string_view id) {
  for (const auto& info : infos()) {
    if (info.plugin.id == id) {
      const std::string opened = ask(instance, bridge::request::Open{info});
      ASSERT_EQ(opened.rfind("{\"Opened\":", 0), 0u) << opened;
      return;
    }
  }
  FAIL() << "no mock " << id;
}

app::BlockRegion& Hosted::install(std::uint32_t instance, std::uint32_t frames_cap,
                                  std::uint32_t events_cap, double sample_rate) {
  auto region = app::BlockRegion::create(app::unique_shm_path("block"), frames_cap, events_cap);
  if (!region) throw std::runtime_error("no block region: " + region.error().chain());
  regions.push_back(std::make_unique<app::BlockRegion>(std::move(*region)));
  EXPECT_EQ(ask(instance,
                bridge::request::Processor{
                    {sample_rate, frames_cap}, regions.back()->path(), events_cap}),
            "\"Ok\"");
  return *regions.back();
}

Result<void> Hosted::run(app::BlockRegion& region, std::uint32_t instance, std::uint32_t command) {
  region.begin(command, true);
  ORVANE_TRY_VOID(dispatch->submit(instance));
  return dispatch->wait(region, instance, app::Clock::now() + std::chrono::seconds(10));
}

}  // namespace orvane::test
