# orlix_batch_sdk_sources(<target>): compiles the SDK's sources of <target> in batches (CMake's unity
# build, ORLIX_UNITY_SDK), each batch parsing the heavy headers once. Call it in the folder that made
# the target: the batches are properties of the sources, and those belong to a folder.
#
# Batches hold at most 8 sources of one folder of sdk/. A batch is one translation unit: no two
# sources may define the same internal name (scripts/check_unity_names.sh finds them). A batch is also
# one member of the static archive the tests link, and a program that needs one of its sources gets
# them all: within one folder, a program gets more of a folder it uses, never another folder's
# sources. (The transport's request texts are defined in core/Globals.cpp, so a program that gets a
# batch of core or http sources also runs the load-time set-up: about ten unit-test programs more
# than in an unbatched tree.) A source with compile definitions of its own (BillingCrypto.cpp) is
# compiled alone.
function(orlix_batch_sdk_sources target)
  set(sdk ${PROJECT_SOURCE_DIR}/sdk)
  set(skipped
    # Their load-time globals act (hold the remote events until Init, start the logger, fill the
    # slots): a program runs them only when it uses that very source, as without batches.
    ${sdk}/core/Globals.cpp ${sdk}/core/ExportsLifecycle.cpp
    # Read once, by whoever comes first; beside OrlixLogRest (which needs the transport, whose
    # request texts live in Globals.cpp) a program reading it would have run the load-time set-up,
    # which reads it, first.
    ${sdk}/events/LogHostSetting.cpp
    ${sdk}/clients/BillingCrypto.cpp)
  set(batch_size 8)
  get_target_property(sources ${target} SOURCES)
  list(REMOVE_ITEM sources ${skipped})
  list(SORT sources)
  set(folders)
  foreach(source IN LISTS sources)
    file(RELATIVE_PATH relative ${sdk} ${source})
    get_filename_component(folder ${relative} DIRECTORY)
    string(MAKE_C_IDENTIFIER "${folder}" folder)
    list(APPEND folders ${folder})
    list(APPEND in_${folder} ${source})
  endforeach()
  list(REMOVE_DUPLICATES folders)
  foreach(folder IN LISTS folders)
    # The folder's sources in as few batches as the size allows, of even sizes.
    list(LENGTH in_${folder} count)
    math(EXPR batches "(${count} + ${batch_size} - 1) / ${batch_size}")
    set(index 0)
    foreach(source IN LISTS in_${folder})
      math(EXPR batch "${index} * ${batches} / ${count}")
      set_property(SOURCE ${source} PROPERTY UNITY_GROUP ${folder}_${batch})
      math(EXPR index "${index} + 1")
    endforeach()
  endforeach()
  set_source_files_properties(${skipped} PROPERTIES SKIP_UNITY_BUILD_INCLUSION ON)
  set_target_properties(${target} PROPERTIES UNITY_BUILD ON UNITY_BUILD_MODE GROUP)
  # cpprest's U() macro breaks fmt's headers when a batch includes both (the SDK never uses U()).
  target_compile_definitions(${target} PRIVATE _TURN_OFF_PLATFORM_STRING)
endfunction()
