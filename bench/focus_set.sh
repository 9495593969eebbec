#!/usr/bin/env bash
# Makes a labelled focus set for bench/focus_evaluation from real photographs shipped in Debian
# packages: every photo sharp as published, then blurred and degraded by focus_evaluation.
#
#   bench/focus_set.sh dev|heldout|heldout2|heldout3|heldout4|heldout5 FOLDER [PROGRAM]
#
# FOLDER is created (under a temporary folder, never inside the repository); the photos and
# their variants stay there. PROGRAM is the focus_evaluation binary (default: build-bench/bin).
# The halves share no photograph, so figures measured on the held-out halves come from photos
# the reviewer was never tuned on. "heldout2" and the later part of "dev" were added together
# and split by turns in the order listed below before any verdict on them was seen; "heldout"
# is kept as it was so that its figures stay comparable from one change to the next.
# "heldout3" was added later, once both other held-out halves had been looked at, from packages
# and files none of the other halves uses; no verdict on it was seen before its first judgement.
# "heldout4" was added once heldout3 had been judged, from files no other half uses, and was kept
# unseen before its first judgement in the same way. "heldout5" was added once heldout4 had been
# judged, from files no other half uses, and was likewise kept unseen before its first judgement.
# The Enlightenment backgrounds need edje_decc (libedje-bin), the GCompris pictures python3;
# heldout5 fetches about 1 GB of packages, most of it TeX Live's documentation.
#
# Licences, as recorded in each package's copyright file:
#   mate-backgrounds (nature/*): GPL-2+;  plasma-workspace-wallpapers: GPL-2+;
#   lomiri-wallpapers-16.04/-20.04: CC-BY-4.0 or CC-BY-SA-4.0 (photographer in the file name);
#   python3-skimage data: public domain or CC0 (astronaut, camera, chelsea, coffee, rocket);
#   opencv-doc samples and tutorial photos: Apache-2.0 AND BSD-3-Clause (the blanket licence);
#   enlightenment-data backgrounds: BSD-2-clause (Carsten Haitzler and contributors);
#   lxqt-themes wallpapers: CC-BY-SA-3.0 (the wallpapers' own License file);
#   palapeli-data collection: public domain (bridge, citrus fruits, honey bee) or GNU FDL
#   (castle, chameleon), as each puzzle's .desktop file records;
#   python3-scipy (misc/face.dat): public domain, as the image's own note says;
#   python3-sklearn (datasets/images): CC-BY-2.0 (its README names the photographers);
#   scribus-template (br2, menu2): public domain (placed there by the templates' author);
#   python-matplotlib-data (grace_hopper): matplotlib's PSF-based licence (the blanket one);
#   python3-skimage (motorcycle_left, from Middlebury's 2014 stereo set): BSD-3-Clause (the
#   package's blanket licence);
#   kphotoalbum demo photos: GPL-2+ (the package's blanket licence, Jesper K. Pedersen);
#   tuxpaint-data templates: GPL-2+ (Bill Kendrick and contributors);
#   gimp-help-en tutorial photos: GFDL-1.2+ without invariant sections (gimp-help-common's file);
#   gcompris-qt-data: GPL-3 (farm animals, the details activity's pictures); GPL-3+ (monuments,
#   world music, and the world animals the file gives no entry of their own: bison, giraffe,
#   hedgehog); the world animals it names one by one: chameleon CC-BY-SA-2.0, crocodile
#   CC-BY-3.0, dragon, koala and lemur CC-BY-SA-3.0, moose public domain;
#   tuxtype-data backgrounds (kcas*): GPL-2 package whose README_IMAGES calls them Wikimedia
#   Commons featured pictures, freely distributable;
#   libjxl-testdata (flower): BSD-3-clause-Google (the JPEG XL Project Authors);
#   python-kivy-examples (pictures demo): Expat;  qtmultimedia5-examples (examples/*): BSD-3-clause;
#   TeX Live's documentation, as each package's own README or LICENSE records:
#   beamerdarkthemes' img_5630 CC-BY-4.0 (Damien Thiriet), copyrightbox's coin public domain (U.S.
#   Mint), fancyslides, recipebook, wallcalendar and kdgdocs LPPL-1.3 or later (wallcalendar's
#   version unstated), hagenberg-thesis CC-BY-4.0 (its cola photo named public domain), aboensis'
#   kununx_balk CC-BY-4.0 (Kungliga biblioteket), featpost GPL-3+, cqubeamer's figures CC-BY-4.0.
set -euo pipefail

half=${1:?dev, heldout, heldout2, heldout3, heldout4 or heldout5}
folder=${2:?folder for the set}
root=$(cd "$(dirname "$0")/.." && pwd)
program=${3:-$root/build-bench/bin/focus_evaluation}

# Package, path inside it, and the half the photo belongs to. Left out as not sharp as
# published or not a photograph: mate-backgrounds' Storm.jpg (panned, blurred by movement on
# purpose), the Enlightenment and LXQt skies, fog and haze, the Enlightenment bamboo and spruce
# (soft where their detail is), opencv-doc's scenetext02/04, segmented_word03 and sudoku (soft
# or doubled), scribus' calendar moon (hazy); near copies of a photo already in (stereo and
# viewpoint pairs) and renders, paintings and illustrations.
# For "heldout3", left out: kphotoalbum's bar55 (a near copy of bar55_2), new_wave_1/2, blackie
# and qt-logo (soft or grainy print scans), grand_canyon_1-3, skagen and skagen_2 (hazy or soft),
# anne_helene (under 0.3 MP), jesper and wayne (a second face and a second billiards room);
# tuxpaint-data's cliff, jellyfish and ocean_splash (soft), sheep (smeared by the camera's own
# processing), spiders_web (a thin web before a blurred background), sun_behind_clouds (sky),
# mossy_bark (black bars), trees_above and trees_at_dusk (under 0.3 MP); GCompris' erase
# pictures (heavily compressed), jaguar and Carcassonne (soft); opencv-doc's tutorial photos
# astra_color, studentsSample_input and retina_TreeHdr_small (noisy), aero1 (hazy, through an
# aircraft window) and those with results drawn on them; digikam-data's about background
# (smeared by processing); LXQt's this-is-not-windows (soft); texlive-pictures-doc's A319neo
# (a render), sonne-meer (hazy) and pleiades (a star field); skimage's coins (0.12 MP), brick,
# grass and gravel (0.26 MP), hubble_deep_field (a star field) and its microscope and retina
# images; pywt's ascent and aero (0.26 MP). Not photographs as published: tuxpaint-stamps and
# stellarium-data landscapes (cut out on transparency), ukui-wallpapers, gnome-backgrounds 43,
# sway-backgrounds and xfdesktop4-data (renders).
# For "heldout4", left out: GCompris' kangaroo, chicken and scarlet_macaw (fur and feathers
# smeared by compression), panda, narwhal and the world music's ireland and mexico (soft),
# polar_bear (backlit haze, fur without detail), duck (a white bird on black), japan and
# gatewayofIndia (dusk, walkers ghosted), africa (enlarged and blocky), middleeast (an instrument
# on a bare studio backdrop), the clickgame sea pictures (hazy water), the lang words
# (illustrations), the babyshapes and details paintings and babyshapes' dog (shapes drawn over
# it), explore_monuments' greatPyramidOfGiza (a second shot of the Giza pyramids, in from the
# details pictures), and the other monuments and the details' Neuschwanstein and TajMahal (ten
# monuments, a third of the half, and three castles were enough); kphotoalbum's pool_2 and
# spiff_2 (a second billiards room and a second shot of the rabbit) and sunset (a silhouette);
# opencv-doc's scenetext_segmented_word05 (soft), stuff and
# handSrc (soft webcam frames), pca_test1 (dim, against a light box), detect_test1 and result
# (results drawn on them) and stanford (a screenshot); gimp-help-en's
# tree-exposed-for-sky-ground-is-dark (two versions side by side); lomiri-wallpapers' Fossa,
# Infinite-Sea, Painting-Colors, analogpattern and umang, the other plasma wallpapers and
# kanagram's backgrounds (renders or paintings); LXQt's Valendas and after-the-rain (skies).
# For "heldout5", left out: tuxtype-data's kcas1 and kcas5 (long exposures, sea turned to mist,
# rocks dark or smooth), kcas8 (steam haze), hidden (a soft print scan) and its and tuxmath's space
# backgrounds (galaxies and planets); GCompris' rocamadour and machuPicchu (hazy distance),
# qutubMinar, rangGhar, canyondeChelly, castillodeSanMarcos, fortSumter and navajo (soft),
# greatStupa, castleClinton and georgeWashingtonBirthplace (soft film scans), eiffelTower,
# trierImperialBaths, mysorePalace, neuschwansteinCastle and tajMahal (a little soft, and six
# monuments were enough); libjxl-testdata's hdr_room (HLG in BT.2020, not an sRGB photograph) and
# the flower's JPEG copies; opencv-doc's julia_facedetect_sample, 11_demo and detect_test2 (results
# drawn on them), fusion_mertens, ldr_debevec and the HDRtoneMapping pairs (tone-mapping results)
# and Threshold_inRange's input (a soft webcam frame); qtdeclarative5-examples' niagara_falls (spray
# haze) and backgroundLeaves (soft), qtbase5-examples' composition flower (cut out on black) and
# fademessage background (a screen, soft), qtquickcontrols' piemenu and album cover (a painting, a
# drawing), qt3d's textures and planet maps; kivy's faust_github (a soft, noisy indoor shot) and
# Ill1 (a composite); texlive-latex-extra-doc's library (hazy), socrates (cut out on black), dahut
# (a posterised copy of img_5630), frog-crop and frog-crop-thumb (crops of frog), obscure-crop (dim,
# soft), bearwear's montblanc (soft), the other recipes (one dish was enough,
# Curried_chicken_and_rice soft); texlive-publishers-doc's mla-example-image (smeared phone shot),
# TeamMeeting2019 (faces soft), robocracy2018 (cut out and oversharpened), aug18 and build-pict
# (collages), first-build (no licence recorded) and uestcthesis' Chrysanthemum, Penguins and Tulips
# (no licence recorded for them); texlive-science-doc's vieuxlivres (enlarged, soft) and chapitre
# (dusk, soft); texlive-pictures-doc's koepi (enlarged, soft); aboensis' SDHK charters (seals soft,
# cut out on white); sddm-theme-maldives' background (hazy); mate-backgrounds' Elephants (a
# painting); jigzo's puzzles (pieces in a texture atlas, not the photo as published); fvwm-crystal,
# lxde, blackbox and sddm-theme-debian-maui backgrounds (renders).
PHOTOS=(
  "mate-backgrounds usr/share/backgrounds/mate/nature/Aqua.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Blinds.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Dune.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/FreshFlower.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Garden.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/GreenMeadow.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/LadyBird.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/RainDrops.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/TwoWings.jpg heldout"
  "mate-backgrounds usr/share/backgrounds/mate/nature/Wood.jpg dev"
  "mate-backgrounds usr/share/backgrounds/mate/nature/YellowFlower.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/BytheWater/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/ColdRipple/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/ColorfulCups/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/DarkestHour/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/EveningGlow/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/FallenLeaf/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/Grey/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/Kite/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/OneStandsOut/contents/images/2560x1600.jpg dev"
  "plasma-workspace-wallpapers usr/share/wallpapers/Path/contents/images/2560x1600.jpg heldout"
  "plasma-workspace-wallpapers usr/share/wallpapers/summer_1am/contents/images/2560x1600.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Bridge_by_Sander_Klootwijk.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Dragonfly_by_Bolly.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Picture_0B_by_freespace.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Picture_1A_by_freespace.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/Wine_by_Jakkub_Mede.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/aitzgorri_by_Aitzol_Berasategi.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/free_by_Peter_Nerlich.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/friends_by_Aitzol_Berasategi.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/greentock_by_Peter_Nerlich.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/life_by_Aitzol_Berasategi.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/picosdeeuropa_by_Aitzol_Berasategi.jpg heldout"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/seeding_by_Clements_Engelhardt.jpg dev"
  "lomiri-wallpapers-16.04 usr/share/backgrounds/sunset_by_Aitzol_Berasategi.jpg heldout"
  "lomiri-wallpapers-20.04 usr/share/backgrounds/Kleiber_by_Lukas_Baubkus.jpg dev"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/astronaut.png heldout"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/camera.png dev"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/chelsea.png heldout"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/coffee.png dev"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/rocket.jpg heldout"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/basketball1.png dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/fruits.jpg heldout"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/building.jpg dev"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/Green-Maple.edj dev"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/Lichen-Branches.edj heldout2"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/Mountain.edj dev"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/Red-Maple.edj heldout2"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/Sea-of-Lanterns.edj dev"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/Snow-Trees.edj heldout2"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/White-Flower.edj dev"
  "enlightenment-data usr/share/enlightenment/data/backgrounds/Yellow-Flower.edj heldout2"
  "lxqt-themes usr/share/lxqt/wallpapers/Butterfly-Kenneth-Wimer.jpg dev"
  "lxqt-themes usr/share/lxqt/wallpapers/appleflower.png heldout2"
  "lxqt-themes usr/share/lxqt/wallpapers/butterfly.png dev"
  "lxqt-themes usr/share/lxqt/wallpapers/drop.png heldout2"
  "lxqt-themes usr/share/lxqt/wallpapers/flowers.png dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/aloeL.jpg heldout2"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/board.jpg dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/chicky_512.png heldout2"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/ela_original.jpg dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/graf1.png heldout2"
  "opencv-doc usr/share/doc/opencv-doc/examples/data/leuvenA.jpg dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/text/scenetext01.jpg heldout2"
  "opencv-doc usr/share/doc/opencv-doc/examples/text/scenetext03.jpg dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/text/scenetext05.jpg heldout2"
  "opencv-doc usr/share/doc/opencv-doc/examples/text/scenetext06.jpg dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/text/scenetext_segmented_word01.jpg heldout2"
  "opencv-doc usr/share/doc/opencv-doc/examples/text/scenetext_segmented_word02.jpg dev"
  "opencv-doc usr/share/doc/opencv-doc/examples/text/scenetext_segmented_word04.jpg heldout2"
  "palapeli-data usr/share/palapeli/collection/castle-maintenon.jpg dev"
  "palapeli-data usr/share/palapeli/collection/cincinnati-bridge.jpg heldout2"
  "palapeli-data usr/share/palapeli/collection/citrus-fruits.jpg dev"
  "palapeli-data usr/share/palapeli/collection/european-honey-bee.jpg heldout2"
  "palapeli-data usr/share/palapeli/collection/panther-chameleon-female.jpg dev"
  "python3-scipy usr/lib/python3/dist-packages/scipy/misc/face.dat heldout2"
  "python3-sklearn usr/lib/python3/dist-packages/sklearn/datasets/images/china.jpg dev"
  "python3-sklearn usr/lib/python3/dist-packages/sklearn/datasets/images/flower.jpg heldout2"
  "scribus-template usr/share/scribus/templates/br2/moon.jpg dev"
  "scribus-template usr/share/scribus/templates/br2/nature.jpg heldout2"
  "scribus-template usr/share/scribus/templates/menu2/pizza.jpg dev"
  "scribus-template usr/share/scribus/templates/br2/sunset.jpg heldout2"
  "python-matplotlib-data usr/share/matplotlib/mpl-data/sample_data/grace_hopper.jpg heldout3"
  "python3-skimage usr/lib/python3/dist-packages/skimage/data/motorcycle_left.png heldout3"
  "opencv-doc usr/share/doc/opencv-doc/opencv4/html/230501201_1.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/bar55_2.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/cold_water.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/donna.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/donna_2.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/jesper_2.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/pool.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/snow.jpg heldout3"
  "kphotoalbum usr/share/kphotoalbum/demo/spiff.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/burnt_bark.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/corn_maze.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/lighthouse.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/mossy_log.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/mudstone.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/ocean_waves.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/redwoods_above.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/rocks.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/sun_behind_leaves.jpg heldout3"
  "tuxpaint-data usr/share/tuxpaint/templates/wool_mill_machine.jpg heldout3"
  "gimp-help-en usr/share/gimp/2.0/help/en/images/tutorials/tone-mapping/apple-orchard-truck-from-camera.jpg heldout3"
  "gimp-help-en usr/share/gimp/2.0/help/en/images/tutorials/tone-mapping/power-lines.jpg heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/bison.webp heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/chameleon.webp heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/hedgehog.webp heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_farm_animals.rcc!gcompris/src/activities/explore_farm_animals/resource/animals/dog.webp heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/germany/berlinCathedral.webp heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/india/hawaMahal.webp heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/wonders/petra.webp heldout3"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/crocodile.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/dragon.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/giraffe.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/koala.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/lemur.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_animals.rcc!gcompris/src/activities/explore_world_animals/resource/animals/moose.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_farm_animals.rcc!gcompris/src/activities/explore_farm_animals/resource/animals/cat.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_farm_animals.rcc!gcompris/src/activities/explore_farm_animals/resource/animals/cow.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_farm_animals.rcc!gcompris/src/activities/explore_farm_animals/resource/animals/horse.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_farm_animals.rcc!gcompris/src/activities/explore_farm_animals/resource/animals/owl.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_farm_animals.rcc!gcompris/src/activities/explore_farm_animals/resource/animals/pig.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_farm_animals.rcc!gcompris/src/activities/explore_farm_animals/resource/animals/sheep.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_music.rcc!gcompris/src/activities/explore_world_music/resource/music/america.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_music.rcc!gcompris/src/activities/explore_world_music/resource/music/australia.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_music.rcc!gcompris/src/activities/explore_world_music/resource/music/italy.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_world_music.rcc!gcompris/src/activities/explore_world_music/resource/music/orchestra.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/details.rcc!gcompris/src/activities/details/resource/image/EgeskovSlotSpejling_background.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/details.rcc!gcompris/src/activities/details/resource/image/EilanDonanCastle_background.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/details.rcc!gcompris/src/activities/details/resource/image/GizahPyramids_background.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/france/chateaudeChambord.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/france/pontduGard.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/germany/aulaPalatina.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/germany/wormsCathedral.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/india/ajantaCave.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/india/konarkSunTemple.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/usa/mountRushmore.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/wonders/christTheRedeemer.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/wonders/colosseum.webp heldout4"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/wonders/greatWallofChina.webp heldout4"
  "opencv-doc usr/share/doc/opencv-doc/opencv4/html/4_barcodes.jpg heldout4"
  "tuxtype-data usr/share/tuxtype/images/kcas0.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas2.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas3.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas4.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas6.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas7.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas9.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas10.jpg heldout5"
  "tuxtype-data usr/share/tuxtype/images/kcas11.jpg heldout5"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/france/arlesAmphitheater.webp heldout5"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/france/chateaudeChenonceau.webp heldout5"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/france/palaisdesPapes.webp heldout5"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/germany/schwerinPalace.webp heldout5"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/india/charminar.webp heldout5"
  "gcompris-qt-data usr/share/gcompris-qt/rcc/explore_monuments.rcc!gcompris/src/activities/explore_monuments/resource/wonders/chichenItza.webp heldout5"
  "libjxl-testdata usr/share/libjxl-testdata/jxl/flower/flower.png heldout5"
  "opencv-doc usr/share/doc/opencv-doc/opencv4/html/realsense.jpg heldout5"
  "opencv-doc usr/share/doc/opencv-doc/opencv4/html/singlemarkersoriginal.jpg heldout5"
  "python-kivy-examples usr/share/kivy-examples/demo/pictures/images/Wall.jpg heldout5"
  "qtmultimedia5-examples usr/lib/x86_64-linux-gnu/qt5/examples/multimedia/video/qmlvideo/images/leaves.jpg heldout5"
  "texlive-latex-extra-doc usr/share/doc/texlive-doc/latex/beamerdarkthemes/img_5630.jpg heldout5"
  "texlive-latex-extra-doc usr/share/doc/texlive-doc/latex/copyrightbox/coin.jpg heldout5"
  "texlive-latex-extra-doc usr/share/doc/texlive-doc/latex/fancyslides/doc/2.jpg heldout5"
  "texlive-latex-extra-doc usr/share/doc/texlive-doc/latex/recipebook/images/Hawaiian_burgers.jpg heldout5"
  "texlive-latex-extra-doc usr/share/doc/texlive-doc/lualatex/wallcalendar/doc/examples/photos/frog.jpg heldout5"
  "texlive-publishers-doc usr/share/doc/texlive-doc/latex/kdgdocs/pi-orchid.jpg heldout5"
  "texlive-publishers-doc usr/share/doc/texlive-doc/latex/hagenberg-thesis/examples/HgbArticle/images/cola-public-domain-photo-p.jpg heldout5"
  "texlive-fonts-extra-doc usr/share/doc/texlive-doc/fonts/aboensis/doc/pics/kununx_balk.jpg heldout5"
  "texlive-metapost-doc usr/share/doc/texlive-doc/metapost/featpost/doc/metapostpropagandafiles/pifpafphoto.jpg heldout5"
  "texlive-xetex usr/share/doc/texlive-doc/xelatex/cqubeamer/figure/CQU_Campus_D.jpg heldout5"
)

[[ "$half" =~ ^(dev|heldout|heldout2|heldout3|heldout4|heldout5)$ ]] || {
  echo "the half is dev, heldout, heldout2, heldout3, heldout4 or heldout5" >&2
  exit 2
}
[[ -x "$program" ]] || { echo "build focus_evaluation first (-DOMBRIEL_BENCH=ON)" >&2; exit 2; }
mkdir -p "$folder/sources"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

if printf '%s\n' "${PHOTOS[@]}" | awk -v half="$half" '$3 == half {print $2}' | grep -q '\.edj$'; then
  command -v edje_decc >/dev/null || { echo "this half needs edje_decc: install libedje-bin" >&2; exit 2; }
fi
if printf '%s\n' "${PHOTOS[@]}" | awk -v half="$half" '$3 == half {print $2}' | grep -q '\.rcc!'; then
  command -v python3 >/dev/null || { echo "this half needs python3" >&2; exit 2; }
fi
packages=$(printf '%s\n' "${PHOTOS[@]}" | awk -v half="$half" '$3 == half {print $1}' | sort -u)
(cd "$work" && apt-get download $packages >/dev/null)
for deb in "$work"/*.deb; do dpkg-deb -x "$deb" "$work/tree"; done

for entry in "${PHOTOS[@]}"; do
  read -r package path which <<<"$entry"
  [[ "$which" == "$half" ]] || continue
  name=$(basename "$path")
  case "$package:$path" in
    # The plasma wallpapers all carry the same file name; the folder names the photo.
    plasma-workspace-wallpapers:*) cp "$work/tree/$path" "$folder/sources/$(echo "$path" | cut -d/ -f4).jpg" ;;
    # An Enlightenment background holds the photo at every screen size: the one made for
    # screens of 1080 lines is used, since the largest are soft at full size.
    *.edj)
      mkdir -p "$work/edje/$name"
      (cd "$work/edje/$name" && edje_decc "$work/tree/$path" >/dev/null 2>&1)
      cp "$work/edje/$name"/*/img-*x1080.png "$folder/sources/${name%.edj}.png" ;;
    # scipy keeps its raccoon as the bzip2 of its raw 1024 x 768 RGB bytes.
    *face.dat) { printf 'P6\n1024 768\n255\n'; bzip2 -dc "$work/tree/$path"; } >"$folder/sources/face.ppm" ;;
    # GCompris keeps an activity's pictures in a Qt resource bundle: the entry names the bundle
    # and, after "!", the picture's path inside it. The bundle's tree of 14-byte nodes (22 from
    # format 2 on, with a time) leads by name to the picture's bytes, zlib'd when flag 1 is set.
    *.rcc!*)
      python3 - "$work/tree/${path%%!*}" "${path#*!}" >"$folder/sources/$name" <<'EOF'
import struct, sys, zlib
blob = open(sys.argv[1], "rb").read()
version, tree, data, names = struct.unpack(">4i", blob[4:20])
node_size = 14 if version == 1 else 22
def name(node):
    offset = names + struct.unpack(">i", blob[node:node + 4])[0]
    length = struct.unpack(">H", blob[offset:offset + 2])[0]
    return blob[offset + 6:offset + 6 + 2 * length].decode("utf-16-be")
node = tree
for part in sys.argv[2].split("/"):
    count, first = struct.unpack(">ii", blob[node + 6:node + 14])
    children = (tree + i * node_size for i in range(first, first + count))
    node = next(child for child in children if name(child) == part)
flags = struct.unpack(">H", blob[node + 4:node + 6])[0]
offset = data + struct.unpack(">i", blob[node + 10:node + 14])[0]
size = struct.unpack(">I", blob[offset:offset + 4])[0]
body = blob[offset + 4:offset + 4 + size]
sys.stdout.buffer.write(zlib.decompress(body[4:]) if flags & 1 else body)
EOF
      ;;
    *) cp "$work/tree/$path" "$folder/sources/$name" ;;
  esac
done

"$program" make "$folder/sources" "$folder"
