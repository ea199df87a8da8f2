// Showing a file or folder in the system's file manager, with the item
// selected in the folder that holds it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "local-providers/core/error.hpp"

namespace orv::reveal {

class Revealer {
 public:
  virtual ~Revealer() = default;
  // Blocking; the path is absolute.
  virtual Result<void> reveal(const std::filesystem::path& item) = 0;
};

// "file://" and the path with every byte outside the unreserved set and "/"
// percent-encoded.
std::string file_uri(const std::filesystem::path& path);

struct FileManagerOptions {
  std::chrono::milliseconds bound = std::chrono::seconds(5);
  // Opens a folder's URI when no file manager answers on the session bus;
  // empty: the desktop's default handler of the URI.
  std::function<Result<void>(const std::string& uri)> open_uri;
};

// org.freedesktop.FileManager1.ShowItems on the session bus, else the
// folder that holds the item opened by its URI.
std::unique_ptr<Revealer> make_file_manager_revealer(FileManagerOptions options = {});

}  // namespace orv::reveal
