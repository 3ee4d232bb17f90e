"""Test-data generator of the project (Python 3, standard library only).

Written from the formats' descriptions, independently of the C++ readers, so
that the two cannot share a mistake. Modules:

  crc        the CRC-32 register form used by streams and CRC blocks
  datatree   data trees and their 0xADAD streams (Node, Array, write_stream)
  lz         the LZ packer of the packing stage, and the exact port of the
             updater's packer (pack_exact)
  container  "VRsw" containers and stage encoders (CRC blocks, scrambler)
  sign5      "signature 5": 6-bit text, key pairs, signing
  sign5_params  the constants of signature 5 (generated, see
                make_sign5_constants.py)
  bases      anti-virus bases folders: set files and base files
  gost       GOST 28147-89, GOST R 34.11-94 from any start value, GOST R
             34.10-2001 signing (signature 6)
  zern       signature 6: "VRrg" registries, key entries, inside signatures

Command line: python3 -m qivgen --help (run with tools/qivgen on PYTHONPATH).
"""
