// ThreadSanitizer does not model std::atomic_thread_fence, and Asio's
// reference counts release with fetch_sub(release) plus an acquire fence, so
// the last owner of a type-erased executor that drops it on another thread is
// reported as racing with the earlier owners' decrements. That pattern is
// correct; only that report is silenced, for the binaries that link this file.
#if defined(__SANITIZE_THREAD__)
extern "C" const char* __tsan_default_suppressions() {
  return "race:boost::asio::execution::detail::shared_target_executor\n";
}
#endif
