// The README's "Test it", word for word: the camera sample copied as a plugin
// author's own MyCamPI, tested from a plain main on the installed test kit.
#include <cstdio>
#include <hvcore/testkit.h>

int main() {
  hv::testkit::Options o;
  o.plugin = "./MyCamPI.so";
  o.settings = "<MyCamPI PluginId=\"64\" FramesPerSecond=\"100\" FrameBytes=\"64\"/>";
  hv::testkit::Kit kit(o);
  if (!kit.start()) return 1;
  for (int i = 1; i <= 10; ++i) {
    auto frame = kit.next();  // the next event from the plugin, with a deadline
    if (!frame || frame->type != hv::core::kVideo || frame->payload.size() != 64) {
      std::fprintf(stderr, "frame %d missing or wrong\n", i);
      return 1;
    }
  }
  kit.stop();  // Close and Unload in order; what it still held is a failure
  return hv::testkit::failures() == 0 ? 0 : 1;
}
