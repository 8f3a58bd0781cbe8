// Orvanta viewer script, run by the game as "+exec Orvanta".
//
// The viewer starts the game on recordings\Orvanta.rec while it is still being
// written, and rewrites the $synchDelay line below with the delay chosen in its
// options (3 seconds for cable and xDSL, 10 for modems) before every start.
// Playback stays that many seconds behind the end of the file.

	$synchDelay = 3.0;

// The marker line of the latest frame; the viewer rewrites this file with
// every frame it receives.
exec("OrvantaMarker.cs");

playDemo("recordings\\Orvanta.rec", $synchDelay);
