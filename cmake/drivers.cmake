# The shipped drivers, one declaration each, in load order (the order of the
# files in the firmware volume and of dxe-sim's default boot):
#   fw_driver(NAME FOLDER dir GUID file-guid BUDGET bytes DEPEX file)
# NAME is the image (NAME.efi) and its user-interface name; FOLDER holds its
# sources and its CMakeLists.txt (fw_image(NAME ...)); BUDGET is its flash
# budget; DEPEX the source of its dependency expression, from the top of the
# tree. cmake/driver-decls.cmake makes from it what the build, the code and
# the scripts read.
fw_driver(ImageAuthDxe FOLDER image_auth GUID 52709E20-26B9-4EFA-AA4F-27722AC10BDD BUDGET 40960
          DEPEX depex/ImageAuthDxe.txt)
fw_driver(NvmeFeaturePolicyDxe FOLDER nvme_feature GUID EF5DBC02-86EE-40DF-8253-1118A58C5101 BUDGET 8192
          DEPEX depex/NvmeFeaturePolicyDxe.txt)
fw_driver(RouterPlatformDxe FOLDER router_platform GUID 3D142D51-ECAF-4989-A22F-BF84412BD924 BUDGET 20480
          DEPEX depex/RouterPlatformDxe.txt)
