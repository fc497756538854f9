# svc_swagger_assets(target): compiles the Swagger UI files into `target`. The files come from the
# pinned swagger-ui-dist package (scripts/setup.sh installs it); when it is absent at configure
# time the target is built with an empty table and the UI paths answer a "not installed" 404.
function(svc_swagger_assets target)
  set(dir ${PROJECT_SOURCE_DIR}/third_party/swagger-ui)
  set(dist ${dir}/node_modules/swagger-ui-dist)
  set(out ${CMAKE_CURRENT_BINARY_DIR}/swagger_assets.cc)
  add_executable(swagger_embed_files ${dir}/embed_files.cc)
  set(files)
  set(args)
  if(EXISTS ${dist}/swagger-ui-bundle.js)
    foreach(name swagger-ui-bundle.js swagger-ui-standalone-preset.js swagger-ui.css
                 favicon-32x32.png favicon-16x16.png)
      list(APPEND files ${dist}/${name})
      list(APPEND args ${name}=${dist}/${name})
    endforeach()
    list(APPEND files ${dir}/index.html)
    list(APPEND args index.html=${dir}/index.html)
  else()
    message(STATUS "swagger ui: ${dist} not found; building without the UI assets")
  endif()
  add_custom_command(OUTPUT ${out}
    COMMAND swagger_embed_files ${out} ${args}
    DEPENDS swagger_embed_files ${files}
    COMMENT "Embedding the Swagger UI files"
    VERBATIM)
  target_sources(${target} PRIVATE ${out})
endfunction()
