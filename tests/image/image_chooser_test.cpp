#include "image/image_chooser.h"

#include <gtest/gtest.h>

#include <deque>
#include <map>

using namespace vandelor::image;

namespace {

class ScriptedDialog : public ImageDialog {
 public:
  std::deque<std::optional<DialogAnswer>> answers;
  std::vector<DialogRequest> asked;
  std::optional<DialogAnswer> Ask(const DialogRequest& request) override {
    asked.push_back(request);
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
};

class FakeSizes : public vandelor::platform::FileSizes {
 public:
  std::map<std::string, std::int64_t> files;
  std::optional<std::int64_t> EntrySize(const std::string& path) override {
    auto it = files.find(path);
    if (it == files.end()) return std::nullopt;
    return it->second;
  }
};

TEST(ImageFilters, OfferImagesFirstThenEverything) {
  ASSERT_EQ(ImageFilters().size(), 2u);
  EXPECT_EQ(ImageFilters()[0].label, "img files");
  EXPECT_EQ(ImageFilters()[0].pattern, "*.img");
  EXPECT_EQ(ImageFilters()[1].label, "all files");
  EXPECT_EQ(ImageFilters()[1].pattern, "*");
}

TEST(ImageChooser, FillsPathSizeAndCapacityFromTheChosenFile) {
  FakeSizes sizes;
  sizes.files["/data/disk.img"] = 4294967296;
  ScriptedDialog dialog;
  dialog.answers = {DialogAnswer{"/data/disk.img", 0}};
  ImageChooser chooser;
  const auto chosen = chooser.Choose(dialog, sizes);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->file, "/data/disk.img");
  EXPECT_EQ(chosen->size, "4096");
  EXPECT_EQ(chosen->capacity, "8388608");
}

TEST(ImageChooser, AcceptsATypedNameOfAFileThatDoesNotExist) {
  FakeSizes sizes;
  ScriptedDialog dialog;
  dialog.answers = {DialogAnswer{"/data/new.img", 0}};
  ImageChooser chooser;
  const auto chosen = chooser.Choose(dialog, sizes);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->file, "/data/new.img");
  EXPECT_EQ(chosen->size, "0");
  EXPECT_EQ(chosen->capacity, "0");
}

TEST(ImageChooser, ProposesTheLastConfirmedChoiceAndIgnoresCancels) {
  FakeSizes sizes;
  ScriptedDialog dialog;
  dialog.answers = {std::nullopt, DialogAnswer{"/data/a.raw", 1}, std::nullopt, std::nullopt};
  ImageChooser chooser;
  EXPECT_FALSE(chooser.Choose(dialog, sizes));
  EXPECT_TRUE(chooser.Choose(dialog, sizes));
  EXPECT_FALSE(chooser.Choose(dialog, sizes));
  EXPECT_FALSE(chooser.Choose(dialog, sizes));

  ASSERT_EQ(dialog.asked.size(), 4u);
  EXPECT_EQ(dialog.asked[0].proposed_file, "");
  EXPECT_EQ(dialog.asked[0].filter, 0u);
  EXPECT_EQ(dialog.asked[1].proposed_file, "");  // a cancel proposes nothing new
  for (std::size_t i : {2u, 3u}) {
    EXPECT_EQ(dialog.asked[i].proposed_file, "/data/a.raw");
    EXPECT_EQ(dialog.asked[i].filter, 1u);
  }
}

}  // namespace
