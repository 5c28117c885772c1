#pragma once
// Microphones for tests that record without a sound server: one that opens and stays
// silent (the test feeds the recorder with on_block), one with no input device.

#include "core/capture/audio.h"

namespace quillory::testing {

struct QuietStream final : audio::InputStream {
  void open(int, BlockCallback) override {}
  void start() override {}
  void stop() override {}
  void close() override {}
};

struct DeadStream final : audio::InputStream {
  void open(int, BlockCallback) override { throw audio::StreamError("no input device"); }
  void start() override {}
  void stop() override {}
  void close() override {}
};

}  // namespace quillory::testing
