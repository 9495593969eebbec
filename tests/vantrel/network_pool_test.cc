#include "vantrel/network_pool.h"

#include <gtest/gtest.h>

#ifdef VANTREL_HAVE_OPENCV

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/files.h"
#include "tests/support/temp_folder.h"
#include "vantrel/models.h"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using testing_support::fixtures;

// A model file in a private folder that starts as a copy of the face model.
class PoolModel : public testing::Test {
 protected:
  void SetUp() override {
    if (fixtures().empty()) GTEST_SKIP() << "OMBRIEL_SHARED is not set; the models are there";
    replace_with(YUNET_MODEL);
  }

  // Copies a published model over the file, with a modification time of its own.
  void replace_with(std::string_view published) {
    fs::copy_file(fixtures().parent_path() / "models" / published, model_,
                  fs::copy_options::overwrite_existing);
    static auto stamp = fs::file_time_type::clock::now();
    stamp += std::chrono::seconds(1);
    fs::last_write_time(model_, stamp);
  }

  static bool is_face_network(cv::dnn::Net& net) {
    const std::vector<std::string> names = net.getUnconnectedOutLayersNames();
    return std::find(names.begin(), names.end(), "cls_8") != names.end();
  }

  testing_support::TempFolder folder_;
  fs::path model_ = folder_ / "model.onnx";
};

TEST_F(PoolModel, LendsFreeNetworksAndWaitsAtTheBound) {
  NetworkPool pool(2);
  const cv::dnn::Net* first = nullptr;
  {
    NetworkPool::Lease lease = pool.borrow(model_);
    first = &lease.net();
  }
  EXPECT_EQ(&pool.borrow(model_).net(), first);  // given back and lent again, not rebuilt
  EXPECT_EQ(pool.networks(), 1);

  std::optional<NetworkPool::Lease> held[2] = {pool.borrow(model_), pool.borrow(model_)};
  EXPECT_NE(&held[0]->net(), &held[1]->net());
  EXPECT_EQ(pool.networks(), 2);

  // A third borrower waits for a lease to end instead of building a third network.
  std::atomic<bool> lent = false;
  const cv::dnn::Net* third = nullptr;
  std::thread borrower([&] {
    NetworkPool::Lease lease = pool.borrow(model_);
    third = &lease.net();
    lent = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_FALSE(lent);
  const cv::dnn::Net* returned = &held[1]->net();
  held[1].reset();
  borrower.join();
  EXPECT_TRUE(lent);
  EXPECT_EQ(third, returned);
  EXPECT_EQ(pool.networks(), 2);
}

TEST_F(PoolModel, AChangedFileIsNeverRunThroughAnOldNetwork) {
  NetworkPool pool(2);
  EXPECT_TRUE(is_face_network(pool.borrow(model_).net()));
  replace_with(NANODET_MODEL);
  EXPECT_FALSE(is_face_network(pool.borrow(model_).net()));
  EXPECT_EQ(pool.networks(), 1);  // the free face network was dropped

  // A network lent while its file changes goes back to the pool but is never lent again.
  std::optional<NetworkPool::Lease> old = pool.borrow(model_);
  replace_with(YUNET_MODEL);
  EXPECT_TRUE(is_face_network(pool.borrow(model_).net()));
  old.reset();
  EXPECT_TRUE(is_face_network(pool.borrow(model_).net()));
  EXPECT_EQ(pool.networks(), 1);
}

TEST_F(PoolModel, FailuresGiveTheirPlaceBack) {
  NetworkPool pool(1);
  testing_support::write_file(model_, "not a model");
  EXPECT_ANY_THROW(pool.borrow(model_));
  EXPECT_EQ(pool.networks(), 0);
  fs::remove(model_);
  EXPECT_THROW(pool.borrow(model_), std::runtime_error);
  EXPECT_EQ(pool.networks(), 0);

  // An inference that throws drops its network: it may be left half set up.
  replace_with(YUNET_MODEL);
  EXPECT_THROW(
      {
        NetworkPool::Lease lease = pool.borrow(model_);
        lease.net().setInput(cv::Mat(std::vector<int>{1, 5, 32, 32}, CV_32F, cv::Scalar(0)));
        lease.net().forward();
      },
      cv::Exception);
  EXPECT_EQ(pool.networks(), 0);
  EXPECT_TRUE(is_face_network(pool.borrow(model_).net()));  // and a bound of 1 is not used up
}

}  // namespace
}  // namespace vantrel

#endif  // VANTREL_HAVE_OPENCV
