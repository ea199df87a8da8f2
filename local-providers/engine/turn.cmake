# The running side of the engine: the turn table, the turn task and driver.
orv_library(orv_engine
  SOURCES
    turn_table.cpp
    turn_driver.cpp
    provider_report.cpp
  DEPS orv_engine_config orv_openai_compat orv_runtime orv_http Boost::headers)
