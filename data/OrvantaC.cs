// Orvanta camera script, run by the game as "+exec OrvantaC".
//
// Camera mode: the game records the match into recordings\recording<n>.rec,
// which the camera reads while it grows and streams to the relay, and keeps
// one marker line in OrvantaMarkerC.cs that the camera sends with every frame.
// The viewer runs that line (its OrvantaMarker.cs) while it plays.

$OrvantaC::Recording = "recordings\\recording" @ getSimTime() @ ".rec";
startRecording($OrvantaC::Recording);

function OrvantaC::Mark()
{
	$OrvantaMarker = getSimTime();
	export("$OrvantaMarker", "config\\OrvantaMarkerC.cs", false);
	schedule("OrvantaC::Mark();", 1);
}

OrvantaC::Mark();
